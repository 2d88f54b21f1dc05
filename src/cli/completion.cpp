/*
 * Generates completion scripts for bash, zsh, fish and PowerShell from the command tree.
 * collectNodes flattens the tree into one node per command path, and each script builder writes
 * those nodes out as lookup tables in its shell's syntax. The generated script walks the words
 * typed before the cursor, extends the path at each known command, skips flag values and then
 * looks up candidates for that path. The completion command has a subcommand per shell that prints
 * the script for the whole tree.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "cli/help.hpp"

namespace quarn::cli {
namespace {

// One node of the tree as the scripts see it.
struct Node {
  std::string path;                                            // "quarn agent wakeup"
  std::vector<std::pair<std::string, std::string>> commands;   // name, short help
  std::vector<std::pair<std::string, std::string>> flags;      // "--name", help
  // Boolean flags are left out: the word after one of them may still be a command name, while the
  // word after a listed flag is skipped as its value.
  std::vector<std::string> valueFlags;                         // flags that take a value
  std::vector<std::string> fileFlags;                          // whose value is a file name
  // The words are joined by spaces and the shells split them there again, so a value word can't
  // itself contain a space.
  std::vector<std::pair<std::string, std::string>> valueWords; // "--flag", its words
};

std::string joinFirst(const std::vector<std::pair<std::string, std::string>> &items) {
  std::string out;
  for (const auto &item : items) {
    out += (out.empty() ? "" : " ") + item.first;
  }
  return out;
}

std::string join(const std::vector<std::string> &items) {
  std::string out;
  for (const auto &item : items) {
    out += (out.empty() ? "" : " ") + item;
  }
  return out;
}

// Adds the command's own node before those of its children, so the root comes first and each
// parent precedes its descendants.
void collectNodes(const Command &command, std::vector<Node> &nodes) {
  Node node{command.commandPath(), {}, {}, {}, {}, {}};
  for (const auto *child : sortedCommands(command)) {
    node.commands.emplace_back(child->name(), child->shortHelp());
  }
  for (const auto &flag : command.flags()) {
    if (flag.hidden) continue;
    node.flags.emplace_back("--" + flag.name, flag.help);
    if (flag.type != FlagType::boolean) {
      node.valueFlags.push_back("--" + flag.name);
    }
    if (flag.completesFileNames) node.fileFlags.push_back("--" + flag.name);
    if (!flag.valueWords.empty())
      node.valueWords.emplace_back("--" + flag.name, join(flag.valueWords));
  }
  // Both spellings of help are added for every command; they take no value, so they stay out of
  // valueFlags.
  node.flags.emplace_back("--help", "help for " + command.name());
  node.flags.emplace_back("-h", "help for " + command.name());
  nodes.push_back(std::move(node));
  for (const auto *child : sortedCommands(command)) {
    collectNodes(*child, nodes);
  }
}

// A POSIX-shell case function: prints the words listed for a command path.
std::string shellTable(std::string_view function, const std::vector<Node> &nodes,
                       std::string (*words)(const Node &)) {
  std::string out = fmt::format("{}() {{\n    case \"$1\" in\n", function);
  for (const auto &node : nodes) {
    // A path with nothing to list gets no case branch, so the function prints nothing for it, just
    // as for an unknown path. A root with ci and help yields the line 'quarn') echo 'ci help' ;;.
    if (auto list = words(node); !list.empty()) {
      out += fmt::format("        '{}') echo '{}' ;;\n", node.path, list);
    }
  }
  return out + "    esac\n}\n";
}

std::string commandWords(const Node &n) { return joinFirst(n.commands); }
std::string flagWords(const Node &n) { return joinFirst(n.flags); }
std::string valueFlagWords(const Node &n) { return join(n.valueFlags); }
std::string fileFlagWords(const Node &n) { return join(n.fileFlags); }

// A POSIX-shell case function: prints the words a flag's value may be,
// given "<command path> <flag>".
std::string valueWordsTable(std::string_view function, const std::vector<Node> &nodes) {
  std::string out = fmt::format("{}() {{\n    case \"$1\" in\n", function);
  for (const auto &node : nodes) {
    // The key joins path and flag with one space, matching the "$cmdpath $valueflag" argument that
    // the bash and zsh scripts pass.
    for (const auto &[flag, words] : node.valueWords)
      out += fmt::format("        '{} {}') echo '{}' ;;\n", node.path, flag, words);
  }
  return out + "    esac\n}\n";
}

// The scripts and the walk call these functions by name, for example __quarn_value_flags for the
// prefix __quarn, so a changed suffix must change there too.
std::string posixTables(std::string_view prefix, const std::vector<Node> &nodes) {
  return shellTable(fmt::format("{}_commands", prefix), nodes, commandWords) +
         shellTable(fmt::format("{}_flags", prefix), nodes, flagWords) +
         shellTable(fmt::format("{}_value_flags", prefix), nodes, valueFlagWords) +
         shellTable(fmt::format("{}_file_flags", prefix), nodes, fileFlagWords) +
         valueWordsTable(fmt::format("{}_value_words", prefix), nodes);
}

// The walk over the words before the cursor, shared by bash and zsh: follows
// command names, skips flag values, stops at "--". When the word being
// completed is a flag's value, skip is 1 and valueflag names the flag.
constexpr std::string_view kPosixWalk = R"(    local cmdpath="{root}" word skip=0 valueflag= i
    for ((i = {first}; i < {last}; i++)); do
        word="${{{words}[i]}}"
        if ((skip)); then
            skip=0
            continue
        fi
        case "$word" in
            --) break ;;
            --*=*) ;;
            -*)
                if [[ " $(__{root}_value_flags "$cmdpath") " == *" $word "* ]]; then
                    skip=1
                    valueflag="$word"
                fi
                ;;
            *)
                if [[ " $(__{root}_commands "$cmdpath") " == *" $word "* ]]; then
                    cmdpath="$cmdpath $word"
                fi
                ;;
        esac
    done
)";

// Fills in the walk for one shell: the loop reads the array words from index first and stops short
// of last, the word being completed. For "quarn ci --x 5 workflow", where --x takes a value, the
// path grows to "quarn ci", 5 is skipped, and the path ends as "quarn ci workflow".
std::string posixWalk(std::string_view root, int first, std::string_view last,
                      std::string_view words) {
  // Braces meant for the shell are doubled in the template, so ${{{words}[i]}} becomes
  // ${COMP_WORDS[i]}. fmt::runtime puts the format check off to run time, where a misnamed
  // placeholder throws.
  return fmt::format(fmt::runtime(kPosixWalk), fmt::arg("root", root), fmt::arg("first", first),
                     fmt::arg("last", last), fmt::arg("words", words));
}

std::string bashScript(const std::string &root, const std::vector<Node> &nodes) {
  std::string out = fmt::format("# bash completion for {0}\n"
                                "# Load with: source <({0} completion bash)\n\n",
                                root);
  out += posixTables("__" + root, nodes);
  out += fmt::format("\n_{}() {{\n", root);
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    COMPREPLY=()\n";
  // COMP_WORDS counts from 0 and holds the program name there, so the walk starts at 1.
  out += posixWalk(root, 1, "COMP_CWORD", "COMP_WORDS");
  // The walk leaves its result in the locals cmdpath, skip and valueflag. With skip set, the
  // cursor is on a flag's value, which gets file names if the flag is listed for them and
  // otherwise its fixed words, if it has some. Failing that, a leading dash asks for flags and
  // anything else for child commands.
  out += fmt::format(
      "    if ((skip)); then\n"
      "        if [[ \" $(__{0}_file_flags \"$cmdpath\") \" == *\" $valueflag \"* ]]; then\n"
      "            compopt -o filenames 2>/dev/null\n"
      "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "        else\n"
      "            COMPREPLY=($(compgen -W \"$(__{0}_value_words \"$cmdpath $valueflag\")\" -- "
      "\"$cur\"))\n"
      "        fi\n"
      "        return 0\n"
      "    fi\n"
      "    if [[ \"$cur\" == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$(__{0}_flags \"$cmdpath\")\" -- \"$cur\"))\n"
      "    else\n"
      "        COMPREPLY=($(compgen -W \"$(__{0}_commands \"$cmdpath\")\" -- \"$cur\"))\n"
      "    fi\n"
      "}}\n\ncomplete -F _{0} {0}\n",
      root);
  return out;
}

std::string zshScript(const std::string &root, const std::vector<Node> &nodes) {
  // zsh's compinit looks for #compdef on the first line of a file in $fpath, so nothing may be put
  // before it.
  std::string out = fmt::format("#compdef {0}\n# zsh completion for {0}\n"
                                "# Load with: source <({0} completion zsh)\n\n",
                                root);
  out += posixTables("__" + root, nodes);
  out += fmt::format("\n_{}() {{\n", root);
  out += "    local cur=\"${words[CURRENT]}\"\n";
  // zsh arrays count from 1 and words[1] is the program name, so the walk starts at 2.
  out += posixWalk(root, 2, "CURRENT", "words");
  // zsh doesn't split an unquoted expansion into words, so ${=...} asks for it; otherwise compadd
  // would get one long candidate. The -- keeps candidates such as --help from being read as
  // compadd's own options. The closing test separates two ways of loading: autoloaded from $fpath,
  // the file runs as the body of _quarn and must call the function it has just defined, while a
  // sourced file registers it with compdef.
  out +=
      fmt::format("    if ((skip)); then\n"
                  "        if [[ \" $(__{0}_file_flags \"$cmdpath\") \" == *\" $valueflag \"* ]]; "
                  "then\n"
                  "            _files\n"
                  "        else\n"
                  "            local values=\"$(__{0}_value_words \"$cmdpath $valueflag\")\"\n"
                  "            [[ -n \"$values\" ]] && compadd -- ${{=values}}\n"
                  "        fi\n"
                  "        return 0\n"
                  "    fi\n"
                  "    if [[ \"$cur\" == -* ]]; then\n"
                  "        compadd -- ${{=$(__{0}_flags \"$cmdpath\")}}\n"
                  "    else\n"
                  "        compadd -- ${{=$(__{0}_commands \"$cmdpath\")}}\n"
                  "    fi\n"
                  "}}\n\n"
                  "if [[ \"${{funcstack[1]}}\" == \"_{0}\" ]]; then\n"
                  "    _{0} \"$@\"\n"
                  "else\n"
                  "    compdef _{0} {0}\n"
                  "fi\n",
                  root);
  return out;
}

// Single-quoted fish text.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside fish single quotes only the quote and the backslash need escaping, so it's becomes
    // 'it\'s'.
    if (c == '\'' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

// The functions __<root>_commands and __<root>_value_flags: the command
// words and the flags taking a value of each command path.
std::string fishLookups(const std::string &root, const std::vector<Node> &nodes) {
  std::string out;
  for (std::string_view kind : {"commands", "value_flags"}) {
    out += fmt::format("function __{}_{}\n    switch \"$argv[1]\"\n", root, kind);
    for (const auto &node : nodes) {
      const auto list = kind == "commands" ? commandWords(node) : valueFlagWords(node);
      // The list goes in unquoted so that printf gets each word as its own argument and prints one
      // per line, which is where fish splits command output for contains. An empty list is
      // skipped, as printf without arguments would print a blank line.
      if (!list.empty()) {
        out += fmt::format("        case {}\n            printf '%s\\n' {}\n", fishQuote(node.path),
                           list);
      }
    }
    out += "    end\nend\n\n";
  }
  return out;
}

// __<root>_path: the command path of the words typed so far; then no file
// names as completions.
std::string fishPathFunction(const std::string &root) {
  // Follows the same rules as the bash and zsh walk. commandline -opc gives the tokens before the
  // cursor without the one being typed, and the first, the program name, is removed. The final
  // complete -f turns file names off for the program; fishValues turns them on again for single
  // flags.
  return fmt::format(R"(function __{0}_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cmdpath {0}
    set -l skip 0
    for word in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case '--'
                break
            case '--*=*'
            case '-*'
                if contains -- $word (__{0}_value_flags $cmdpath)
                    set skip 1
                end
            case '*'
                if contains -- $word (__{0}_commands $cmdpath)
                    set cmdpath "$cmdpath $word"
                end
        end
    end
    echo $cmdpath
end

complete -c {0} -f
)",
                     root);
}

// What fish offers for a flag's value: file names (-F), or the flag's
// words in place of them.
std::string fishValues(const Node &node, const std::string &flag) {
  // File names win over fixed words when a flag has both, as in the bash and zsh scripts. The
  // leading space lets the result follow other options directly, and an empty result adds nothing.
  if (std::ranges::find(node.fileFlags, flag) != node.fileFlags.end()) return " -F";
  for (const auto &[name, words] : node.valueWords) {
    if (name == flag) return fmt::format(" -f -a {}", fishQuote(words));
  }
  return "";
}

// One complete line per child command and flag, each for its command path.
std::string fishCompletions(const std::string &root, const std::vector<Node> &nodes) {
  std::string out;
  for (const auto &node : nodes) {
    // fish runs this test at completion time, so a line applies only while the typed path equals
    // the node's. It is quoted as a whole because -n takes the condition as one argument.
    const std::string condition =
        fishQuote(fmt::format("test (__{}_path) = \"{}\"", root, node.path));
    for (const auto &[name, help] : node.commands) {
      out +=
          fmt::format("complete -c {} -n {} -a {} -d {}\n", root, condition, name, fishQuote(help));
    }
    for (const auto &[flag, help] : node.flags) {
      // The --help line covers this one by adding -s h for the short form.
      if (flag == "-h") {
        continue;
      }
      const bool takesValue = std::ranges::find(node.valueFlags, flag) != node.valueFlags.end();
      // -l wants the long name without its dashes, hence substr(2): --issue becomes -l issue. -r
      // marks a flag that needs a value.
      out += fmt::format("complete -c {} -n {} -l {}{}{}{} -d {}\n", root, condition,
                         flag.substr(2), flag == "--help" ? " -s h" : "", takesValue ? " -r" : "",
                         fishValues(node, flag), fishQuote(help));
    }
  }
  return out;
}

std::string fishScript(const std::string &root, const std::vector<Node> &nodes) {
  return fmt::format("# fish completion for {0}\n"
                     "# Load with: {0} completion fish | source\n\n",
                     root) +
         fishLookups(root, nodes) + fishPathFunction(root) + fishCompletions(root, nodes);
}

// Single-quoted PowerShell text.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    // PowerShell escapes a quote in single-quoted text by doubling it, so it's becomes 'it''s'.
    if (c == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

std::string psTable(const std::vector<Node> &nodes, bool commands) {
  std::string out = "@{\n";
  for (const auto &node : nodes) {
    out += fmt::format("        {} = @(", psQuote(node.path));
    const auto &items = commands ? node.commands : node.flags;
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += fmt::format("{}@({}, {})", i ? ", " : "", psQuote(items[i].first),
                         psQuote(items[i].second));
    }
    out += ")\n";
  }
  return out + "    }";
}

// The flags taking a value, by command path.
std::string psValueFlagTable(const std::vector<Node> &nodes) {
  std::string out = "@{\n";
  for (const auto &node : nodes) {
    out += fmt::format("        {} = @(", psQuote(node.path));
    for (std::size_t i = 0; i < node.valueFlags.size(); ++i) {
      out += fmt::format("{}{}", i ? ", " : "", psQuote(node.valueFlags[i]));
    }
    out += ")\n";
  }
  return out + "    }";
}

std::string powershellScript(const std::string &root, const std::vector<Node> &nodes) {
  // Doubled braces come out single, while the text put in for {1} to {3} is not scanned for braces
  // again. The script leaves out words that end beyond the cursor and also drops the one being
  // typed, so the walk sees finished words alone. If the last of those is a flag waiting for its
  // value, the block returns without candidates.
  return fmt::format(R"(# PowerShell completion for {0}
# Load with: {0} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $commands = {1}
    $flags = {2}
    $valueFlags = {3}
    $words = @($commandAst.CommandElements |
        Where-Object {{ $_.Extent.EndOffset -le $cursorPosition }} |
        ForEach-Object {{ $_.Extent.Text }})
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {{
        $words = @($words | Select-Object -First ($words.Count - 1))
    }}
    $cmdpath = '{0}'
    $skip = $false
    for ($i = 1; $i -lt $words.Count; $i++) {{
        $word = $words[$i]
        if ($skip) {{ $skip = $false; continue }}
        if ($word -eq '--') {{ break }}
        if ($word -like '--*=*') {{ continue }}
        if ($word -like '-*') {{
            if ($valueFlags[$cmdpath] -contains $word) {{ $skip = $true }}
            continue
        }}
        if (@($commands[$cmdpath] | ForEach-Object {{ $_[0] }}) -contains $word) {{
            $cmdpath = "$cmdpath $word"
        }}
    }}
    if ($skip) {{ return }}
    $candidates = if ($wordToComplete -like '-*') {{ $flags[$cmdpath] }} else {{ $commands[$cmdpath] }}
    foreach ($candidate in $candidates) {{
        if ($candidate[0] -like "$wordToComplete*") {{
            [System.Management.Automation.CompletionResult]::new(
                $candidate[0], $candidate[0], 'ParameterValue', $candidate[1])
        }}
    }}
}}
)",
                     root, psTable(nodes, true), psTable(nodes, false), psValueFlagTable(nodes));
}

std::unique_ptr<Command> newShellCommand(std::string shell, Shell kind, std::string longHelp) {
  auto command = std::make_unique<Command>(
      shell, fmt::format("Generate the autocompletion script for {}", shell), std::move(longHelp));
  // kind is captured by value because the action runs after this function has returned. The tree
  // is read only when the command runs, so commands added after this one are in the script too.
  command->setRun([kind](Command &self, const std::vector<std::string> &) -> Result<void> {
    self.out() << completionScript(self.root(), kind) << std::flush;
    return {};
  });
  return command;
}

} // namespace

std::string completionScript(const Command &root, Shell shell) {
  std::vector<Node> nodes;
  collectNodes(root, nodes);
  const std::string name = root.name();
  switch (shell) {
  case Shell::bash:
    return bashScript(name, nodes);
  case Shell::zsh:
    return zshScript(name, nodes);
  case Shell::fish:
    return fishScript(name, nodes);
  case Shell::powershell:
    return powershellScript(name, nodes);
  }
  return {};
}

std::unique_ptr<Command> newCompletionCommand() {
  // The group has no run action of its own. Its texts spell out quarn, while the scripts take the
  // name from the root command, so renaming the program means editing these texts.
  auto group = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for quarn for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.");
  group->addCommand(newShellCommand(
      "bash", Shell::bash,
      "Generate the autocompletion script for the bash shell.\n\n"
      "To load completions in your current shell session:\n\n"
      "\tsource <(quarn completion bash)\n\n"
      "To load completions for every new session, write the output\n"
      "to your bash-completion directory, for example:\n\n"
      "\tquarn completion bash > ~/.local/share/bash-completion/completions/quarn"));
  group->addCommand(newShellCommand("zsh", Shell::zsh,
                                    "Generate the autocompletion script for the zsh shell.\n\n"
                                    "Completion must be enabled (autoload -U compinit; compinit).\n"
                                    "To load completions in your current shell session:\n\n"
                                    "\tsource <(quarn completion zsh)\n\n"
                                    "To load completions for every new session, write the output\n"
                                    "as _quarn into a directory on your $fpath."));
  group->addCommand(
      newShellCommand("fish", Shell::fish,
                      "Generate the autocompletion script for the fish shell.\n\n"
                      "To load completions in your current shell session:\n\n"
                      "\tquarn completion fish | source\n\n"
                      "To load completions for every new session:\n\n"
                      "\tquarn completion fish > ~/.config/fish/completions/quarn.fish"));
  group->addCommand(
      newShellCommand("powershell", Shell::powershell,
                      "Generate the autocompletion script for PowerShell.\n\n"
                      "To load completions in your current shell session:\n\n"
                      "\tquarn completion powershell | Out-String | Invoke-Expression\n\n"
                      "To load completions for every new session, add the output\n"
                      "to your PowerShell profile."));
  return group;
}

} // namespace quarn::cli
