#include "driver/root.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/parser.hpp"

namespace quarn::driver {
namespace {

using cli::Command;
using cli::FlagType;

std::string typeName(FlagType type) {
  switch (type) {
  case FlagType::string:
    return "string";
  case FlagType::integer:
    return "int";
  case FlagType::integer64:
    return "int64";
  case FlagType::boolean:
    return "bool";
  case FlagType::stringArray:
    return "stringArray";
  }
  return "?";
}

// "use | short | runnable | flag:type:default ..." for each command, depth first
// in attachment order.
void describe(const Command &c, std::vector<std::string> &out) {
  std::string line = fmt::format("{} | {} | {} | {}", c.commandPath(), c.use(), c.shortHelp(),
                                 c.runnable() ? "run" : "group");
  for (const auto &f : c.flags()) {
    line += fmt::format(" --{}:{}:{}{}", f.name, typeName(f.type), f.defaultText,
                        f.hidden ? ":hidden" : "");
  }
  if (c.exactArgs()) {
    line += fmt::format(" args={}", *c.exactArgs());
  }
  out.push_back(line);
  for (const auto &child : c.commands()) {
    describe(*child, out);
  }
}

TEST(CommandTree, DeclaresEveryCommandInAttachmentOrder) {
  auto root = newRootCommand();
  std::vector<std::string> got;
  describe(*root, got);
  const std::string relay =
      " --relay:string:\"https://relay.zembrook.example\" --repo:string:\"zembrook/quarn\""
      " --issue:int: --branch:string: --all:bool: --url:string:";
  const std::string timeout = " --timeout:int:30:hidden";
  const std::vector<std::string> want = {
      "quarn | quarn | DRAV quarn monorepo toolkit | group",
      "quarn agent | agent | Agent session utilities (relay registration, wakeup listener) | group",
      "quarn agent wakeup | wakeup | Start a local wakeup listener, register with the relay, and "
      "deregister on exit | run" +
          relay +
          " --port:int:19999 --slot:string: --log-file:string:"
          " --dispatcher-url:string:\"http://127.0.0.1:18081\" --events:string:"
          " --key-file:string:" +
          timeout,
      "quarn agent register | register | Register a wakeup URL with the relay (one-shot) | run" +
          relay + timeout,
      "quarn agent deregister | deregister | Deregister a wakeup URL from the relay (one-shot) | "
      "run" +
          relay + timeout,
      "quarn agent slot-info | slot-info | Print the slot name and wakeup listener port for the "
      "current worktree | run",
      "quarn agent done | done | Signal the dispatcher that this slot has finished its assigned "
      "work | run --slot:string: --dispatcher-url:string:\"http://127.0.0.1:18081\" "
      "--issue:int:" +
          timeout,
      "quarn ci | ci | Interact with Forgejo Actions CI | group",
      "quarn ci logs | logs | View Forgejo Actions run/task logs | run"
      " --host:string:\"forgejo.zembrook.example\" --repo:string:\"zembrook/quarn\""
      " --namespace:string:\"dev\" --deployment:string:\"forgejo\" --container:string:\"forgejo\""
      " --log-prefix:string:\"/data/gitea/actions_log\" --pr:int: --branch:string:"
      " --run:int64: --task:int64: --logs:bool: --json:bool::hidden --timeout:int::hidden",
      "quarn ci workflow | workflow | Manage Forgejo Actions workflows | group",
      "quarn ci workflow list | list | List all workflows in the repo | run"
      " --host:string:\"forgejo.zembrook.example\" --repo:string:\"zembrook/quarn\""
      " --json:bool::hidden --timeout:int::hidden",
      "quarn ci workflow run | run <workflow-file> | Dispatch a workflow_dispatch event | run"
      " --host:string:\"forgejo.zembrook.example\" --repo:string:\"zembrook/quarn\""
      " --ref:string:\"main\" --timeout:int::hidden args=1",
      "quarn dispatcher | dispatcher | Non-LLM dispatcher that routes Forgejo events to Claude "
      "agent slots | group",
      "quarn dispatcher run | run | Start the dispatcher: register with the relay and route events "
      "to slots | run --repo:string:\"zembrook/quarn\""
      " --relay:string:\"https://relay.zembrook.example\" --port:int:18081 --slot:stringArray:"
      " --forgejo-url:string:\"https://forgejo.zembrook.example\" --forgejo-token:string: "
      "--forgejo-token-file:string: --key-file:string: --advertise-host:string: "
      "--state-file:string: "
      "--allow-user:stringArray: --min-permission:string: --ignore-user:stringArray: "
      "--max-queue:int:10000 --max-queue-bytes:int:67108864 --drain-interval:int:30",
      "quarn dispatcher broadcast | broadcast | Send a message to all slot wakeup listeners via "
      "the "
      "local dispatcher | run --dispatcher-port:int:18081 --message:string:"
      " --event:string:\"broadcast\" --timeout:int::hidden",
      "quarn dispatcher status | status | Show the dispatcher's slots, queue and recent work | run"
      " --dispatcher-url:string:\"http://127.0.0.1:18081\" --json:bool: --watch:bool:"
      " --timeout:int:10:hidden --key-file:string:",
      "quarn doctor | doctor | Check the dispatcher's set-up: token, repository, relay, slots and "
      "files | run --repo:string:\"zembrook/quarn\""
      " --relay:string:\"https://relay.zembrook.example\" --port:int:18081 --slot:stringArray:"
      " --forgejo-url:string:\"https://forgejo.zembrook.example\" --forgejo-token:string: "
      "--forgejo-token-file:string: --key-file:string: --advertise-host:string: "
      "--state-file:string: "
      "--allow-user:stringArray: --min-permission:string: --ignore-user:stringArray: "
      "--max-queue:int:10000 --max-queue-bytes:int:67108864 --drain-interval:int:30",
      "quarn relay | relay | Webhook relay between Forgejo and the listeners | group",
      "quarn relay run | run | Start the relay: take Forgejo's webhooks and deliver them to the "
      "listeners | run --port:int:18080 --webhook-secret-file:string: --insecure-unsigned:bool: "
      "--key-file:string: --state-file:string: --retry-for:int:600 --max-pending:int:1000 "
      "--drop-after:int:86400",
      "quarn relay status | status | Show the relay's listeners, waiting events and recent "
      "deliveries | run --relay:string:\"https://relay.zembrook.example\" --json:bool: "
      "--watch:bool: --timeout:int:10:hidden --key-file:string:",
      "quarn help | help [command] | Help about any command | run",
      "quarn completion | completion | Generate the autocompletion script for the specified shell "
      "| group",
      "quarn completion bash | bash | Generate the autocompletion script for bash | run",
      "quarn completion zsh | zsh | Generate the autocompletion script for zsh | run",
      "quarn completion fish | fish | Generate the autocompletion script for fish | run",
      "quarn completion powershell | powershell | Generate the autocompletion script for "
      "powershell | run",
  };
  EXPECT_EQ(got, want);
}

// --timeout -1 once meant "no limit" and waited for as long as the peer
// took; now every command refuses it before doing anything.
TEST(CommandTree, EveryTimeoutRefusesNegativeSeconds) {
  const std::vector<std::vector<std::string>> commands = {
      {"agent", "wakeup"},
      {"agent", "register"},
      {"agent", "deregister"},
      {"agent", "done"},
      {"ci", "logs"},
      {"ci", "workflow", "list"},
      {"ci", "workflow", "run", "ci.yml"},
      {"dispatcher", "broadcast"},
      {"dispatcher", "status"},
      {"relay", "status"},
  };
  for (const auto &words : commands) {
    auto root = newRootCommand();
    std::ostringstream out, err;
    root->setOutput(&out, &err);
    std::vector<std::string> args = words;
    args.insert(args.end(), {"--timeout", "-1"});
    auto ok = cli::executeCommandLine(*root, args);
    ASSERT_FALSE(ok) << ::testing::PrintToString(words);
    EXPECT_EQ(ok.error().message(),
              "invalid argument \"-1\" for \"--timeout\" flag: a time-out is 0 (no limit) or a "
              "number of seconds above 0")
        << ::testing::PrintToString(words);
  }
}

TEST(CommandTree, FlagsStartAtTheirDefaults) {
  auto root = newRootCommand();
  Command *wakeup = root->commands()[0]->commands()[0].get();
  ASSERT_EQ(wakeup->name(), "wakeup");
  for (const auto &flag : wakeup->flags()) {
    EXPECT_FALSE(flag.changed) << flag.name;
  }
}

// The variable each flag reads, for the command at that path.
std::string variableOf(Command &root, const std::vector<std::string> &path,
                       const std::string &flag) {
  Command *at = &root;
  for (const std::string &word : path) {
    Command *next = nullptr;
    for (const auto &child : at->commands())
      if (child->name() == word) next = child.get();
    if (next == nullptr) return "no command " + word;
    at = next;
  }
  for (const auto &f : at->flags())
    if (f.name == flag) return f.envVar;
  return "no flag " + flag;
}

TEST(CommandTree, ASettingThatNamesACommandAppliesToItAlone) {
  auto root = newRootCommand();
  struct Case {
    std::vector<std::string> path;
    std::string flag;
    std::string variable;
  };
  const Case cases[] = {
      {{"relay", "run"}, "port", "QUARN_RELAY_PORT"},
      {{"dispatcher", "run"}, "port", ""},
      {{"agent", "wakeup"}, "port", ""},
      {{"relay", "run"}, "state-file", "QUARN_RELAY_STATE_FILE"},
      {{"dispatcher", "run"}, "state-file", "QUARN_STATE_FILE"},
      {{"doctor"}, "state-file", "QUARN_STATE_FILE"},
      {{"relay", "run"}, "key-file", "QUARN_KEY_FILE"},
      {{"relay", "run"}, "webhook-secret-file", "QUARN_WEBHOOK_SECRET_FILE"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(variableOf(*root, c.path, c.flag), c.variable)
        << ::testing::PrintToString(c.path) << " --" << c.flag;
  }
}

} // namespace
} // namespace quarn::driver
