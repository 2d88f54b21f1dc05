// The tables of the ci commands. Column widths count characters (code
// points); a longer value is printed whole and pushes the rest of its line
// right. Cut lengths count bytes. Every text cell is shown through
// displayText.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ci/records.hpp"
#include "core/text.hpp" // displayText

namespace quarn::ci {

// INDEX STATUS REF EVENT TITLE; refs over 14 bytes and titles over 40 bytes
// are cut and end in "…".
void printRuns(const std::vector<workflowRun> &runs, std::ostream &out);
// TASK_ID STATUS NAME, nothing cut.
void printTaskList(const std::vector<ciTask> &tasks, std::ostream &out);
// FILE PATH, nothing cut.
void printWorkflows(const std::vector<workflowFile> &files, std::ostream &out);

} // namespace quarn::ci
