# The tests that take longest, with the seconds the slowest build (ASan or
# TSan) took on a 2-core machine. ctest starts a parallel run with the
# costliest tests, so these start first instead of leaving the run to end
# on one of them alone. After a first run ctest orders by the times it
# recorded itself (Testing/Temporary/CTestCostData.txt). A name that is not
# in this build (a thread test outside the TSan build) is passed over.
set_tests_properties(Hardening.RandomBodiesGetAClientErrorOrSuccessAndNeverBreakTheService
  PROPERTIES COST 36)
set_tests_properties(ListenerFixture.HealthzAnswersWhileALargePendingReplyIsHeldUnread
  PROPERTIES COST 30)
set_tests_properties(Hardening.SlowBodiesFromMoreClientsThanTheCapLeaveRoomForHealthz
  PROPERTIES COST 16)
set_tests_properties(ListenerFixture.ConcurrentPostsAreEachPendingOnceWithIntactLines
  PROPERTIES COST 14)
set_tests_properties(
  DispatcherRun.ShutdownIsPromptWhileASlotContactHoldsTheLockAndAFailedDeregisterIsLogged
  PROPERTIES COST 9)
set_tests_properties(HttpClientConnections.AReplyBodyPastTheLimitIsRefused PROPERTIES COST 3)
set_tests_properties(DispatcherTest.SlowSlotsTimeOut PROPERTIES COST 3)
set_tests_properties(CommandLine.ShowsTheTreeHelpAndErrors PROPERTIES COST 3)
set_tests_properties(AgentOneShot.CallsToAPeerThatNeverAnswersAreBounded PROPERTIES COST 2)
set_tests_properties(Log.AStalledReaderNeverHoldsUpTheLoggerAndDropsAreCounted PROPERTIES COST 2)
