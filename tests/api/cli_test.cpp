// The command-line tool, run as a user would: exit codes, the one-line
// messages, quiet success, formats taken from the output's name, files and
// pipes. Results are checked with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>

#include "operations.h"
#include "support/test_support.h"
#include "support/video_oracle.h"

using namespace korvel_test;
namespace ops = korvel::ops;

namespace {

// Starts at -1 until the run reports an exit code; standard output and standard error are kept
// apart so a test can demand that either one is empty.
struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `korvel ARGS` (ARGS already shell-quoted) in a scratch folder, with
// standard output and standard error kept apart.
CliRun korvel(const std::string& args, const std::string& stdin_file = "") {
  // Standard error goes to this temporary file because run captures standard output only; the file
  // is read back once the command has finished.
  TempFile err_file(Bytes{}, ".err");
  CliRun r;
  // The standard input redirect is added only when a file is named. When ARGS already hold ">
  // file", standard output goes to that file and r.out stays empty.
  r.out = run(korvel_cli() + " " + args + (stdin_file.empty() ? "" : " < " + shell_quote(stdin_file)) +
                  " 2> " + shell_quote(err_file.path()),
              &r.code);
  const Bytes err = read_file(err_file.path());
  r.err.assign(err.begin(), err.end());
  return r;
}

// Short name for shell_quote, used for every path and option value put on a command line.
std::string q(const std::string& text) { return shell_quote(text); }

// Counts newline characters, so a single message ending in '\n' gives 1 and one without a trailing
// newline gives 0.
size_t line_count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A path in a fresh folder that does not exist yet (the tool refuses to
// replace an existing file without -y).
class Scratch {
 public:
  // mktemp prints the folder followed by a newline, and the trailing newlines are trimmed off
  // before the name is used.
  Scratch() : dir_(run("mktemp -d")) { dir_.erase(dir_.find_last_not_of('\n') + 1); }
  // Removes the whole folder with everything the tool wrote into it, so each test starts from and
  // leaves an empty folder.
  ~Scratch() { run("rm -rf " + shell_quote(dir_)); }
  // path("") gives the folder with a trailing slash, which is how @DIR@ is filled in below.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// True only when the file can be opened for reading.
bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

// ---- refused before any work: exit 2, one line naming the argument -----------

struct Refusal {
  const char* name;
  std::string args;  // @IN@ and @OUT@ are replaced
  // Fragments that must each appear somewhere in the single line on standard error.
  std::vector<const char*> says;
};

TEST(CommandLineRefusals, BadArgumentsExitTwoWithOneLineBeforeReadingTheInput) {
  // The input does not exist: a refusal that came after reading it would say
  // "No such file" and exit 1 instead.
  const std::vector<Refusal> cases = {
      {"angle", "rotate @IN@ @OUT@ --degrees 45", {"--degrees", "45", "90, 180 or 270"}},
      {"whole turn", "rotate @IN@ @OUT@ --degrees 360", {"--degrees", "360"}},
      {"angle not a number", "rotate @IN@ @OUT@ --degrees ninety", {"--degrees", "ninety"}},
      {"speed zero", "speed @IN@ @OUT@ --factor 0", {"--factor", "0.001 to 1000"}},
      {"speed inf", "speed @IN@ @OUT@ --factor inf", {"--factor", "inf"}},
      {"speed nan", "speed @IN@ @OUT@ --factor nan", {"--factor", "nan"}},
      {"speed tiny", "speed @IN@ @OUT@ --factor 1e-300", {"--factor", "1e-300"}},
      {"speed huge", "speed @IN@ @OUT@ --factor 1e300", {"--factor", "1e300"}},
      {"speed missing", "speed @IN@ @OUT@", {"--factor is required"}},
      {"volume junk", "volume @IN@ @OUT@ --factor loud", {"--factor", "loud"}},
      {"audio format", "extract-audio @IN@ @OUT@ --format flac", {"--format", "flac", "mp3, aac"}},
      {"audio extension", "extract-audio @IN@ @DIR@/a.flac", {"--format", "a.flac"}},
      {"audio to a pipe", "extract-audio @IN@ -", {"--format", "standard output"}},
      {"image format", "frame @IN@ @OUT@ --format webp", {"--format", "webp", "png"}},
      {"image extension", "frame @IN@ @DIR@/a.webp", {"--format", "a.webp"}},
      {"muxer", "convert @IN@ @OUT@ --format nosuchmuxer", {"--format", "nosuchmuxer", "muxer"}},
      {"container extension", "convert @IN@ @DIR@/a.nosuchext", {"--format", "a.nosuchext"}},
      {"crf", "reencode @IN@ @OUT@ --crf 52", {"--crf", "52", "0 to 51"}},
      {"crf negative", "reencode @IN@ @OUT@ --crf -1", {"--crf", "-1"}},
      {"preset", "reencode @IN@ @OUT@ --preset bogus", {"--preset", "bogus", "veryslow"}},
      {"preset joining word", "reencode @IN@ @OUT@ --preset or", {"--preset", "'or'"}},
      {"angle with a fraction", "rotate @IN@ @OUT@ --degrees 90.0", {"--degrees", "90.0"}},
      {"width", "reencode @IN@ @OUT@ --width -4", {"--width", "-4"}},
      {"time", "trim @IN@ @OUT@ --start abc", {"--start", "abc"}},
      {"time trailing junk", "frame @IN@ @DIR@/a.jpg --time 1s", {"--time", "1s"}},
      {"gif fps", "gif @IN@ @OUT@ --fps ten", {"--fps", "ten"}},
      {"integer overflow", "gif @IN@ @OUT@ --width 99999999999", {"--width", "99999999999"}},
      {"value missing", "trim @IN@ @OUT@ --start", {"--start"}},
      {"unknown option", "mute @IN@ @OUT@ --fast", {"--fast", "korvel mute --help"}},
      {"too few files", "trim @IN@", {"usage: korvel trim IN OUT"}},
      {"too many files", "mute @IN@ @OUT@ extra", {"usage: korvel mute IN OUT"}},
      {"log level", "mute @IN@ @OUT@ -v loud", {"loud", "quiet, error, warning, info, debug"}},
      {"unknown verb", "frobnicate @IN@", {"unknown verb 'frobnicate'"}},
  };
  // missing.mp4 is never created, and out.mp4 must still not exist after each case.
  Scratch dir;
  const std::string in = dir.path("missing.mp4"), out = dir.path("out.mp4");
  for (const Refusal& c : cases) {
    std::string args = c.args;
    // @DIR@ becomes the folder path with a trailing slash and without quoting, so "@DIR@/a.flac"
    // keeps the extension that the refusal is about.
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"@IN@", q(in)}, {"@OUT@", q(out)}, {"@DIR@", dir.path("")}}) {
      // Every occurrence is replaced. The search restarts at the front each time, which ends
      // because no replacement text contains a key.
      for (size_t at; (at = args.find(key)) != std::string::npos;) args.replace(at, key.size(), value);
    }
    const CliRun r = korvel(args);
    // Exit 2 with exactly one line, every expected fragment, nothing on standard output and no
    // output file shows that the argument was refused before any work began.
    EXPECT_EQ(r.code, 2) << c.name << ": " << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << c.name << ": " << r.err;
    for (const char* word : c.says) EXPECT_NE(r.err.find(word), std::string::npos) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.name;
    EXPECT_FALSE(file_exists(out)) << c.name;
  }
}

// The values to try on one option: ones the table accepts and ones it does
// not, from its accepted words and its bounds.
struct OptionValues {
  // Values that must get past parsing, and values that must be refused with exit 2 and a message
  // naming the option.
  std::vector<std::string> accepted, refused;
};

// Seventeen significant digits keep a bound nudged by 1e-9 from printing as the bound itself: a
// maximum of 1000 becomes 1000.000001, not 1000.
std::string number_text(double value) {
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// Builds the values from the parameter's kind, its type, its minimum and maximum, and its
// accepted-words text.
OptionValues values_to_try(const ops::Param& p) {
  OptionValues v;
  // Whole-number options are stepped past a bound by exactly 1. Others are nudged by a relative
  // 1e-9, so the refused value sits just outside the range.
  const bool whole = p.type == ops::Type::INT32;
  const auto bounds = [&] {
    // Bounds of +-1e300 or the int32 range mean none of the table's own.
    if (p.minimum > -1e300 && p.minimum > INT32_MIN) {
      v.accepted.push_back(number_text(p.minimum));
      // A minimum of 0.001 gives about 0.000999999998999. The extra -1e-12 makes a minimum of 0
      // produce a small negative number rather than 0 again. A whole minimum of 0 gives "-1".
      v.refused.push_back(number_text(whole ? p.minimum - 1 : p.minimum * (1 - 1e-9) - 1e-12));
    }
    if (p.maximum < 1e300 && p.maximum < INT32_MAX) {
      v.accepted.push_back(number_text(p.maximum));
      // A whole maximum of 51 gives "52". A real maximum of 1000 gives 1000*(1+1e-9).
      v.refused.push_back(number_text(whole ? p.maximum + 1 : p.maximum * (1 + 1e-9)));
    }
    // With no bounds of its own, the option is expected to take these three plain numbers.
    if (v.accepted.empty()) v.accepted = {"0", "-2", whole ? "7" : "1.5"};
    // Text, infinity, NaN and an empty value are refused for every numeric option. The empty
    // string is quoted, so the option still receives an argument.
    v.refused.insert(v.refused.end(), {"x", "inf", "nan", ""});
    // A fraction is refused only where the type is a 32-bit integer.
    if (whole) v.refused.push_back("1.5");
  };
  switch (p.kind) {
    case ops::Kind::CHOICE: {
      // The words stand between ", " and " or ".
      std::string words = p.accepted;
      // "a, b or c" becomes "a, b, c", which leaves ", " as the only separator to split on.
      for (size_t at; (at = words.find(" or ")) != std::string::npos;) words.replace(at, 4, ", ");
      for (size_t from = 0;;) {
        const size_t comma = words.find(", ", from);
        // On the last word the comma position is npos, and substr then takes the rest of the text.
        v.accepted.push_back(words.substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 2;
      }
      // An upper-case copy of the first word shows that matching is case-sensitive.
      std::string upper = v.accepted[0];
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Refused: the upper-case form, the word with a character added, the word with its first
      // character removed, the joining word "or" from the accepted text, and an empty value.
      v.refused = {upper, v.accepted[0] + "x", v.accepted[0].substr(1), "or", ""};
      break;
    }
    case ops::Kind::MUXER:
      // Two muxer names expected in the linked FFmpeg. "mov,mp4" is a comma-joined list as ffprobe
      // prints it, not one muxer name, so it is refused.
      v.accepted = {"matroska", "mpegts"};
      v.refused = {"nosuchmuxer", "mov,mp4", ""};
      break;
    case ops::Kind::NUMBER:
    case ops::Kind::INTEGER: bounds(); break;
    case ops::Kind::SIZE:
      bounds();
      // Size options also take 2 and refuse 1, on top of whatever their bounds give.
      v.accepted.push_back("2");
      v.refused.push_back("1");
      break;
    case ops::Kind::TURN:
      // Any multiple of 90 that is not a whole turn is accepted, including -90 and 450. 0, 360,
      // -360, 45, a fraction and text are refused.
      v.accepted = {"90", "180", "270", "-90", "450"};
      v.refused = {"0", "360", "-360", "45", "x", "90.5"};
      break;
    // Other kinds get no values, and the check a few lines below then fails for that option.
    default: break;
  }
  return v;
}

TEST(CommandLineRefusals, EveryOptionTakesWhatTheTableAcceptsAndNothingElse) {
  // The input does not exist: an accepted command line gets as far as
  // opening it (exit 1), a refused one stops before (exit 2).
  Scratch dir;
  // Never created, so an accepted command line fails while opening it with exit 1 and "No such
  // file".
  const std::string in = dir.path("missing.mp4");
  int tried = 0;
  for (const ops::Operation& operation : ops::kOperations) {
    // An output name whose extension gives the format, and the required
    // options at their fallbacks.
    const ops::Param* format = operation.argument("format");
    const std::string out =
        dir.path(std::string("out.") + (format && format->fallback_text[0] ? format->fallback_text : "mp4"));
    std::string base = operation.verb;
    // Each input the operation takes is the same missing file.
    for (size_t i = 0; i < operation.inputs(); ++i) base += " " + q(in);
    // Report operations write to standard output and take no output file.
    if (operation.output != ops::Output::REPORT) base += " " + q(out);
    for (const ops::Param& p : operation)
      if (p.role == ops::Role::kArgument && p.place == ops::Place::POSITIONAL) base += " x";
    for (const ops::Param& p : operation) {
      // Only named options are tried. Positional ones are already filled in above.
      if (p.role != ops::Role::kArgument || p.place == ops::Place::POSITIONAL) continue;
      std::string others = base;
      // Every other required option is given at its fallback value, so a missing required option
      // cannot cause exit 2 by itself. The option under test is left out here because it is added
      // with each tried value.
      for (const ops::Param& o : operation)
        if (&o != &p && o.place == ops::Place::REQUIRED)
          others += std::string(" --") + o.name + " " + number_text(o.fallback);
      const OptionValues values = values_to_try(p);
      // Every named option must produce at least one value, so no option goes untested.
      EXPECT_FALSE(values.accepted.empty() && values.refused.empty()) << operation.verb << " --" << p.name;
      for (const std::string& value : values.accepted) {
        const CliRun r = korvel(others + " --" + p.name + " " + q(value));
        // Exit 1 with "No such file" means parsing accepted the value and the tool went on to open
        // the input.
        EXPECT_EQ(r.code, 1) << operation.verb << " --" << p.name << " " << value << ": " << r.err;
        EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
        ++tried;
      }
      for (const std::string& value : values.refused) {
        const CliRun r = korvel(others + " --" + p.name + " " + q(value));
        // Exit 2 with the option's name in the message means the value was refused during parsing.
        EXPECT_EQ(r.code, 2) << operation.verb << " --" << p.name << " '" << value << "': " << r.err;
        EXPECT_NE(r.err.find(std::string("--") + p.name), std::string::npos) << r.err;
        ++tried;
      }
    }
  }
  // Guards against an empty table or loops that skip everything and so pass without trying
  // anything.
  EXPECT_GT(tried, 50);
}

// ---- operation failures: exit 1, "korvel VERB: INPUT: REASON" ------------------

struct Failure {
  const char* name;
  const char* verb;
  std::string input;
  std::string extra;          // arguments after IN OUT
  std::vector<const char*> says;
};

TEST(CommandLineFailures, ExitOneWithTheReasonOnOneLine) {
  Scratch dir;
  const std::string junk = dir.path("junk.bin");
  // 4096 bytes of 'z' that form no media file any demuxer accepts.
  std::ofstream(junk) << std::string(4096, 'z');
  const std::vector<Failure> cases = {
      {"junk input", "mute", junk, "", {"not a media file korvel can read"}},
      {"junk input to info", "info", junk, "", {"not a media file korvel can read"}},
      {"missing input", "mute", dir.path("nothing.mp4"), "", {"No such file"}},
      {"no audio", "extract-audio", fixture_path("video_only.mp4"), "--format mp3",
       {"no audio stream"}},
      {"no audio to scale", "volume", fixture_path("video_only.mp4"), "--factor 2",
       {"no audio stream"}},
      {"no video to encode", "reencode", fixture_path("audio.mp3"), "", {"no video stream"}},
      {"no video to turn", "rotate", fixture_path("audio.wav"), "--degrees 90",
       {"no video stream"}},
      {"no picture", "frame", fixture_path("audio.wav"), "--format png", {"no video stream"}},
      {"muxer refuses the codec", "convert", fixture_path("h264_aac.mp4"), "--format webm",
       {"encoding or muxing failed", "WebM"}},
  };
  for (const Failure& c : cases) {
    const std::string out = dir.path(std::string(c.name) + ".out");
    // info takes only an input, with no output file.
    const std::string files = std::string(c.verb) == "info" ? q(c.input) : q(c.input) + " " + q(out);
    const CliRun r = korvel(std::string(c.verb) + " " + files + " " + c.extra);
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
    // rfind at position 0 checks a prefix: the line must begin "korvel VERB: INPUT: " with the
    // path written as given, unquoted.
    EXPECT_EQ(r.err.rfind(std::string("korvel ") + c.verb + ": " + c.input + ": ", 0), 0u)
        << c.name << ": " << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << c.name << ": " << r.err;
    for (const char* word : c.says) EXPECT_NE(r.err.find(word), std::string::npos) << c.name << ": " << r.err;
    // A failed operation leaves no partial output file behind.
    EXPECT_FALSE(file_exists(out)) << c.name << ": no output is written on failure";
  }
}

TEST(CommandLineFailures, AnExistingOutputIsKeptUnlessYesIsGiven) {
  Scratch dir;
  const std::string out = dir.path("out.mp4");
  // The existing file's contents must survive the first run unchanged.
  std::ofstream(out) << "precious";
  const std::string in = fixture_path("h264_aac.mp4");
  CliRun r = korvel("mute " + q(in) + " " + q(out));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("already exists (use -y to overwrite)"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(out), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));

  // With -y, given after the files, the same command replaces the file.
  r = korvel("mute " + q(in) + " " + q(out) + " -y");
  EXPECT_EQ(r.code, 0) << r.err;
  // A muted result keeps its video stream and has no audio stream.
  const auto probed = probe_file(out);
  EXPECT_EQ(count_streams(probed, "video"), 1);
  EXPECT_EQ(count_streams(probed, "audio"), 0);
}

// ---- success: the right file, and nothing on standard error --------------------

struct Success {
  const char* name;
  std::string args;        // @IN@ is a fixture, @OUT@ a fresh file named `out`
  std::string out;         // output file name (its extension matters)
  const char* format;      // ffprobe's format_name of the result
  const char* codec;       // first stream's codec_name
};

TEST(CommandLineSuccess, WritesTheFormatOfTheNameOrOfFormatAndPrintsNothing) {
  const std::vector<Success> cases = {
      {"mkv from the extension", "convert @IN@ @OUT@", "a.mkv", "matroska,webm", "h264"},
      {"ts from the extension", "convert @IN@ @OUT@", "a.ts", "mpegts", "h264"},
      {"upper-case extension", "convert @IN@ @OUT@", "a.MKV", "matroska,webm", "h264"},
      {"--format wins over the name", "convert @IN@ @OUT@ --format matroska", "a.mp4",
       "matroska,webm", "h264"},
      {"no extension keeps the input's container", "convert @IN@ @OUT@", "plain",
       "mov,mp4,m4a,3gp,3g2,mj2", "h264"},
      {"wav from the extension", "extract-audio @IN@ @OUT@", "a.wav", "wav", "pcm_s16le"},
      {"ogg from the extension", "extract-audio @IN@ @OUT@", "a.ogg", "ogg", "vorbis"},
      {"png from the extension", "frame @IN@ @OUT@ --time 0.5", "a.png", "png_pipe", "png"},
      {"jpeg by default", "frame @IN@ @OUT@", "still", "jpeg_pipe", "mjpeg"},
      {"--format wins for pictures", "frame @IN@ @OUT@ --format png", "a.jpg", "png_pipe", "png"},
      {"x264 statistics silenced", "reencode @IN@ @OUT@ --crf 35 --preset ultrafast --width 160",
       "a.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "h264"},
      {"AAC encoder silenced", "volume @IN@ @OUT@ --factor 0.5", "a.mp4",
       "mov,mp4,m4a,3gp,3g2,mj2", "h264"},
      {"swscaler silenced", "gif @IN@ @OUT@ --fps 5 --width 80", "a.gif", "gif", "gif"},
  };
  const std::string in = fixture_path("h264_aac.mp4");
  for (const Success& c : cases) {
    // A fresh folder for each case means the output never exists beforehand, so no -y is needed.
    Scratch dir;
    const std::string out = dir.path(c.out);
    std::string args = c.args;
    // Only the first occurrence is replaced. Every case has exactly one @IN@ and one @OUT@.
    args.replace(args.find("@IN@"), 4, q(in));
    args.replace(args.find("@OUT@"), 5, q(out));
    const CliRun r = korvel(args);
    EXPECT_EQ(r.code, 0) << c.name;
    // Nothing at all on standard error. The "silenced" cases show that encoder and scaler messages
    // stay hidden at the default log level.
    EXPECT_EQ(r.err, "") << c.name;
    const auto probed = probe_file(out);
    // ASSERT stops here, because a failed probe has no format or streams to index.
    ASSERT_TRUE(probed.contains("format")) << c.name;
    EXPECT_EQ(probed["format"]["format_name"], c.format) << c.name;
    EXPECT_EQ(probed["streams"][0]["codec_name"], c.codec) << c.name;
  }
}

TEST(CommandLineSuccess, InfoPrintsTheReportAndPipesWork) {
  const std::string in = fixture_path("h264_aac.mp4");
  CliRun r = korvel("info " + q(in));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The report goes to standard output and begins as a JSON object with a duration field.
  EXPECT_EQ(r.out.rfind("{\"duration\":", 0), 0u) << r.out;

  // Standard input to standard output; with - the input's own container stays.
  Scratch dir;
  const std::string piped = dir.path("piped");
  // The fixture is fed on standard input, and "-" for the output writes to standard output,
  // redirected into a file that has no extension.
  r = korvel("trim - - --start 0.5 --end 1.5 > " + q(piped), in);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto probed = probe_file(piped);
  ASSERT_TRUE(probed.contains("format"));
  EXPECT_EQ(probed["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
  // Trimming 0.5 to 1.5 leaves about one second. 1.3 gives margin for the container's timing.
  EXPECT_LT(std::stod(probed["format"]["duration"].get<std::string>()), 1.3);

  r = korvel("convert - - --format matroska > " + q(piped), in);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(probe_file(piped)["format"]["format_name"], "matroska,webm");
}

TEST(CommandLineLogging, LoglevelShowsFFmpegsMessages) {
  const std::string in = fixture_path("h264_aac.mp4");
  // libx264 reports its statistics at info level, not at warning level.
  CliRun r = korvel("reencode " + q(in) + " - --preset ultrafast -v info > /dev/null");
  EXPECT_EQ(r.code, 0);
  // The text after the bracketed context prefix that FFmpeg puts on a library's message lines.
  EXPECT_NE(r.err.find("] frame I:"), std::string::npos) << r.err;
  // The long form, with the value joined by '='.
  r = korvel("reencode " + q(in) + " - --preset ultrafast --loglevel=warning > /dev/null");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find("frame I:"), std::string::npos) << r.err;
}

// ---- help and version ---------------------------------------------------------------

TEST(CommandLineHelp, EveryVerbHasHelpAndTheOverviewListsIt) {
  const CliRun overview = korvel("--help");
  EXPECT_EQ(overview.code, 0);
  for (const ops::Operation& operation : ops::kOperations) {
    const std::string verb = operation.verb;
    const CliRun r = korvel(verb + " --help");
    EXPECT_EQ(r.code, 0) << verb;
    // Each verb's help goes to standard output and begins with its usage line.
    EXPECT_EQ(r.out.rfind("usage: korvel " + verb + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-y"), std::string::npos) << verb;
    // The overview must mention every verb followed by a space.
    EXPECT_NE(overview.out.find("korvel " + verb + " "), std::string::npos) << verb;
    // Every option, with what it accepts.
    for (const ops::Param& p : operation) {
      if (p.role != ops::Role::kArgument || p.place == ops::Place::POSITIONAL) continue;
      // Each named option appears with its value placeholder.
      EXPECT_NE(r.out.find(std::string("--") + p.name + " " + p.metavar), std::string::npos)
          << verb << " --" << p.name << " in " << r.out;
      // The trailing newline makes the whole accepted text match up to the end of its line, not
      // just a prefix of it.
      EXPECT_NE(r.out.find(std::string("accepted: ") + p.accepted + "\n"), std::string::npos)
          << verb << " --" << p.name << " in " << r.out;
    }
  }
  // No arguments at all exits 2, with a usage message on standard error.
  const CliRun bare = korvel("");
  EXPECT_EQ(bare.code, 2);
  EXPECT_NE(bare.err.find("usage:"), std::string::npos);
}

TEST(CommandLineHelp, VersionNamesKorvelAndTheFiveLibraries) {
  const CliRun r = korvel("--version");
  EXPECT_EQ(r.code, 0);
  std::istringstream lines(r.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first.rfind("korvel ", 0), 0u) << first;
  // "korvel " alone is 7 characters, so a version must follow it.
  EXPECT_GT(first.size(), 7u);
  EXPECT_EQ(second.rfind("FFmpeg ", 0), 0u) << second;
  for (const char* lib : {"libavformat", "libavcodec", "libavutil", "libswresample", "libswscale"}) {
    // Each library name must start a line and be followed by a space.
    const size_t at = r.out.find(std::string("\n") + lib + " ");
    ASSERT_NE(at, std::string::npos) << lib << " in " << r.out;
    unsigned major = 0, minor = 0, micro = 0;
    const std::string rest = r.out.substr(at + 1 + std::string(lib).size());
    // sscanf returns the number of fields filled, so 3 means a dotted major.minor.micro version
    // follows the name.
    EXPECT_EQ(std::sscanf(rest.c_str(), " %u.%u.%u", &major, &minor, &micro), 3) << rest;
    EXPECT_GE(major, 3u) << lib;
  }
}

}  // namespace
