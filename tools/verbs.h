// The command-line verbs, read from the operations' table (src/operations.def):
// each operation's verb, positional arguments, options, accepted values,
// defaults and help text. Nothing here names an operation or restates a
// range; a new entry in the table is a new verb.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "operations.h"

namespace korvel_tool {

namespace ops = korvel::ops;

// A command line checked against the table.
struct Command {
  const ops::Operation* operation = nullptr;
  // The inputs, OUT (unless the operation prints a report), then the
  // operation's positional arguments.
  std::vector<std::string> positionals;
  // Checked option values, and formats taken from OUT's name.
  std::map<std::string, std::string> option_values;
  bool overwrite = false;

  size_t input_count() const { return operation->inputs(); }
  const std::string& input_path(size_t index) const { return positionals[index]; }
  // REPORT operations print their result instead.
  bool writes_output() const { return operation->output != ops::Output::REPORT; }
  const std::string& output_path() const { return positionals[input_count()]; }

  // An argument's C value: as given (or taken from OUT's name), else the
  // table's fallback. A TEXT fallback of "" is passed as null.
  const char* text_value(const ops::Param& argument) const;
  int32_t int32_value(const ops::Param& argument) const;
  double double_value(const ops::Param& argument) const;

 private:
  const std::string* given(const ops::Param& argument) const;
};

// The operation whose verb is `verb`, or null.
const ops::Operation* find_verb(const std::string& verb);

// Reads argv[2...] for command->operation (the verb was argv[1]): its
// positional arguments, options, -y and -v. Every value is checked against
// the table before any file is read. Returns "" when the line is accepted,
// else the one-line refusal.
std::string parse_command_line(int argc, char** argv, Command* command);

// The list of every verb's usage line.
void print_overview(FILE* to);
// One verb's usage line, help text and options.
void print_verb_help(const ops::Operation& operation);

}  // namespace korvel_tool
