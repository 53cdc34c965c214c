/*
 * Turns the operations' table into a command line. parse_command_line sorts argv after the verb
 * into -y, -v, --name options and positional texts. It then checks the positional count against
 * positional_names, and the options through check_options, which can take a missing format from
 * OUT's extension. Positional texts are checked through check_positionals, against each Param's
 * kind and range. Later, Command's getters parse the same texts again for the generated caller,
 * falling back to the table's defaults. Usage and help text come from the same table, and
 * positional_names and positional_index share one order: inputs, OUT, then the table's positional
 * arguments.
 */
#include "verbs.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_log.h"

namespace korvel_tool {

namespace {

using ops::Kind;
using ops::Operation;
using ops::Output;
using ops::Param;
using ops::Place;
using ops::Role;
using ops::Type;

// Printed at the end of every verb's help. The level names here must match those that
// show_ffmpeg_messages_at accepts.
const char kOptionsOfEveryVerb[] =
    "options of every verb:\n"
    "  -y                 overwrite an existing output file\n"
    "  -v, --loglevel L   FFmpeg messages to show: quiet, error, warning, info, debug\n"
    "                     (default: none on success, the reason on failure)\n"
    "  -h, --help         this verb's help\n";

// ---- Values ------------------------------------------------------------------

bool parse_double(const std::string& text, double* value) {
  // strtod leaves end at the start when nothing parses, and "1.5x" fails the *end check. "inf",
  // "nan" and overflow to HUGE_VAL parse, but isfinite refuses them.
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(*value);
}

bool parse_int32(const std::string& text, int32_t* value) {
  char* end = nullptr;
  // errno is cleared because strtol only sets it on overflow. The range check matters where long
  // is 64 bits: "3000000000" fits a long but exceeds INT32_MAX.
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX)
    return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// A number as the argument's C type reads it: an INT32 takes whole numbers
// only, so "90.0" is refused rather than cut.
bool parse_number(const Param& argument, const std::string& text, double* value) {
  if (argument.type != Type::INT32) return parse_double(text, value);
  int32_t whole = 0;
  if (!parse_int32(text, &whole)) return false;
  *value = whole;
  return true;
}

bool accepts(const Param& argument, const std::string& text) {
  switch (argument.kind) {
    case Kind::ANY_TEXT: return true;
    case Kind::MUXER:
      // An empty name is refused here; any other name is accepted when av_guess_format knows it as
      // a short format name.
      return !text.empty() && av_guess_format(text.c_str(), nullptr, nullptr) != nullptr;
    case Kind::CHOICE: return ops::is_choice(argument, text.c_str());
    default: {
      double number = 0;
      // Every other kind is numeric: the text must parse as the argument's C type, then fall
      // within the table's range through number_accepted.
      return parse_number(argument, text, &number) && ops::number_accepted(argument, number);
    }
  }
}

// ---- Arguments ------------------------------------------------------------------

bool is_positional(const Param& p) { return p.role == Role::kArgument && p.place == Place::POSITIONAL; }
// Both optional and REQUIRED options count, since anything not POSITIONAL is passed as --name.
bool is_option(const Param& p) { return p.role == Role::kArgument && p.place != Place::POSITIONAL; }

// The names of the positional arguments: the inputs (FILE for an operation
// that prints a report, else IN; numbered when there are several), OUT, and
// the operation's positional arguments.
std::vector<std::string> positional_names(const Operation& operation) {
  // For example, a two-input operation with a positional ANGLE gives IN1 IN2 OUT ANGLE. A
  // one-input report operation gives just FILE.
  const bool reports = operation.output == Output::REPORT;
  const size_t inputs = operation.inputs();
  std::vector<std::string> names;
  for (size_t i = 0; i < inputs; ++i)
    names.push_back(std::string(reports ? "FILE" : "IN") +
                    (inputs > 1 ? std::to_string(i + 1) : std::string()));
  if (!reports) names.push_back("OUT");
  for (const Param& p : operation)
    if (is_positional(p)) names.push_back(p.metavar);
  return names;
}

// Where a positional argument's text stands among the positional arguments.
size_t positional_index(const Operation& operation, const Param& argument) {
  // Starts past the inputs and OUT, then adds one for each positional argument ahead of this one.
  // With two inputs and an OUT, the first positional argument is at index 3.
  size_t index = operation.inputs() + (operation.output == Output::REPORT ? 0 : 1);
  for (const Param& p : operation) {
    // Compared by address, so `argument` must be an element of this operation's own table.
    if (&p == &argument) break;
    index += is_positional(p);
  }
  return index;
}

const Param* find_option(const Operation& operation, const std::string& name) {
  const Param* argument = operation.argument(name.c_str());
  // A positional argument found by name is not accepted as a --name option.
  return argument != nullptr && is_option(*argument) ? argument : nullptr;
}

// ---- Formats taken from the output file's name ------------------------------

std::string lower_extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot that belongs to a directory yields no extension: "out.d/clip" gives "", while
  // "a/Clip.MKV" gives "mkv".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The argument OUT's extension may stand in for: the format, for operations
// whose output extension follows it.
const Param* format_argument(const Operation& operation) {
  // Only these outputs take their format from OUT's name; any other operation gets null, and its
  // format is checked like any option.
  switch (operation.output) {
    case Output::BY_MUXER:
    case Output::BY_AUDIO_FORMAT:
    case Output::BY_IMAGE_FORMAT: return operation.argument("format");
    default: return nullptr;
  }
}

// The format OUT's name gives; "" leaves it to the fallback (the library's
// choice); `problem` is set when the name says nothing usable.
std::string format_from_output(const Operation& operation, const Param& format,
                               const std::string& out, std::string* problem) {
  const std::string ext = lower_extension(out);
  switch (operation.output) {
    case Output::BY_MUXER: {
      if (out == "-" || ext.empty()) return "";  // the input's own container
      // The extension is looked up through a dummy file name: "clip.mkv" asks av_guess_format
      // about "x.mkv".
      const AVOutputFormat* muxer = av_guess_format(nullptr, ("x." + ext).c_str(), nullptr);
      if (muxer == nullptr) *problem = "no container is known for the extension of " + out;
      // The derived value is stored by check_options without going through accepts.
      return muxer == nullptr ? "" : muxer->name;
    }
    case Output::BY_AUDIO_FORMAT:
      // An audio file's kind is never guessed: a name without one is refused.
      if (ops::is_choice(format, ext.c_str())) return ext;
      *problem = out == "-" ? "is needed when writing to standard output"
                            : "cannot be told from the extension of " + out;
      return "";
    case Output::BY_IMAGE_FORMAT:
      if (ops::is_choice(format, ext.c_str())) return ext;
      // Unlike audio, a missing extension or "-" leaves the choice to the library; only an
      // extension that is present but unknown is refused.
      if (out == "-" || ext.empty()) return "";
      *problem = "cannot be told from the extension of " + out;
      return "";
    default: return "";
  }
}

// ---- Usage -------------------------------------------------------------------

std::string usage_line(const Operation& operation) {
  std::string line = std::string("korvel ") + operation.verb;
  for (const std::string& name : positional_names(operation)) line += " " + name;
  for (const Param& p : operation) {
    if (!is_option(p)) continue;
    const std::string text = std::string("--") + p.name + " " + p.metavar;
    // REQUIRED options are listed bare, other options in brackets.
    line += p.place == Place::REQUIRED ? " " + text : " [" + text + "]";
  }
  return line;
}

// The option values' checks, in the table's order: a missing format may come
// from OUT's name, a missing required option is refused.
std::string check_options(Command* command, const std::string& prefix) {
  const Operation& operation = *command->operation;
  const Param* format = format_argument(operation);
  for (const Param& p : operation) {
    if (!is_option(p)) continue;
    const auto given = command->option_values.find(p.name);
    // Taken only when no format was given; a given format falls through to accepts like any other
    // option.
    if (given == command->option_values.end() && &p == format) {
      std::string problem;
      const std::string derived = format_from_output(operation, p, command->output_path(), &problem);
      if (!problem.empty())
        return prefix + "--" + p.name + " " + problem + "; give --" + p.name + " (" + p.accepted + ")";
      // An empty result leaves the option unset, so text_value later returns the table's fallback.
      if (!derived.empty()) command->option_values[p.name] = derived;
      continue;
    }
    if (given == command->option_values.end()) {
      // A missing optional option is not stored; the getters fall back to the table's default.
      if (p.place == Place::REQUIRED) return prefix + "--" + p.name + " is required: " + p.accepted;
      continue;
    }
    if (!accepts(p, given->second))
      return prefix + "invalid --" + p.name + " '" + given->second + "'; accepted: " + p.accepted;
  }
  return "";
}

std::string check_positionals(const Command& command, const std::string& prefix) {
  const Operation& operation = *command.operation;
  for (const Param& p : operation) {
    if (!is_positional(p)) continue;
    // The count was checked against positional_names beforehand, so this index is in range.
    const std::string& text = command.positionals[positional_index(operation, p)];
    if (!accepts(p, text))
      return prefix + "invalid " + p.metavar + " '" + text + "'; accepted: " + p.accepted;
  }
  return "";
}

}  // namespace

const std::string* Command::given(const Param& argument) const {
  // A positional argument always has its text, while an option may be absent and then yields null.
  if (is_positional(argument)) return &positionals[positional_index(*operation, argument)];
  const auto it = option_values.find(argument.name);
  return it == option_values.end() ? nullptr : &it->second;
}

const char* Command::text_value(const Param& argument) const {
  if (const std::string* text = given(argument)) return text->c_str();
  return argument.fallback_text[0] == '\0' ? nullptr : argument.fallback_text;
}

int32_t Command::int32_value(const Param& argument) const {
  int32_t value = static_cast<int32_t>(argument.fallback);
  // The text was already accepted, so the parse result is ignored. If a parse did fail, the
  // fallback would remain.
  if (const std::string* text = given(argument)) parse_int32(*text, &value);
  return value;
}

double Command::double_value(const Param& argument) const {
  double value = argument.fallback;
  if (const std::string* text = given(argument)) parse_double(*text, &value);
  return value;
}

const Operation* find_verb(const std::string& verb) {
  for (const Operation& operation : ops::kOperations)
    if (verb == operation.verb) return &operation;
  return nullptr;
}

std::string parse_command_line(int argc, char** argv, Command* command) {
  const Operation& operation = *command->operation;
  const std::string prefix = std::string("korvel ") + operation.verb + ": ";
  const std::string see_help = std::string(" (see korvel ") + operation.verb + " --help)";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-y") {
      command->overwrite = true;
    } else if (arg == "-v" || arg == "--loglevel" || arg.rfind("--loglevel=", 0) == 0) {
      const bool inline_value = arg.size() > 10 && arg[10] == '=';
      if (!inline_value && i + 1 >= argc)
        return prefix + arg + " needs a level: " + kFfmpegLogLevelNames;
      const std::string level = inline_value ? arg.substr(11) : argv[++i];
      // The level takes effect in the shared log state right away, even if a later argument
      // refuses the line.
      if (!show_ffmpeg_messages_at(level))
        return prefix + "invalid log level '" + level + "'; accepted: " + kFfmpegLogLevelNames;
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      // "--scale=2" gives the name "scale"; without '=', the rest of the argument is the name and
      // the next argv entry is the value.
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const Param* option = find_option(operation, name);
      if (option == nullptr) return prefix + "unknown option --" + name + see_help;
      if (eq == std::string::npos && i + 1 >= argc)
        return prefix + "--" + name + " needs a value: " + option->accepted;
      // A repeated option keeps its last value.
      command->option_values[name] = eq == std::string::npos ? argv[++i] : arg.substr(eq + 1);
    } else if (arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]))) {
      return prefix + "unknown option " + arg + see_help;
    } else {
      command->positionals.push_back(arg);
    }
  }
  // A wrong count gets the usage line rather than a refusal naming one argument.
  if (command->positionals.size() != positional_names(operation).size())
    return "usage: " + usage_line(operation);
  // Options are checked before positionals, and only the first refusal is returned. check_options
  // may also fill in a format taken from OUT's name.
  std::string refusal = check_options(command, prefix);
  if (refusal.empty()) refusal = check_positionals(*command, prefix);
  return refusal;
}

void print_overview(FILE* to) {
  std::fputs("usage: korvel VERB ARGUMENTS [-y] [-v LEVEL]  (a file may be - for standard input "
             "or output)\n\n",
             to);
  for (const Operation& operation : ops::kOperations)
    std::fprintf(to, "  %s\n", usage_line(operation).c_str());
  std::fputs("  korvel VERB --help\n  korvel --version\n", to);
}

void print_verb_help(const Operation& operation) {
  std::printf("usage: %s\n\n%s\n", usage_line(operation).c_str(), operation.help);
  bool first_option = true;
  for (const Param& p : operation) {
    if (!is_option(p)) continue;
    // A blank line separates the help text from the options only when the verb has at least one
    // option.
    if (first_option) std::printf("\n");
    first_option = false;
    std::printf("  --%s %s\n      %s\n      accepted: %s\n", p.name, p.metavar, p.help, p.accepted);
  }
  std::printf("\n%s", kOptionsOfEveryVerb);
}

}  // namespace korvel_tool
