/*
 * Runs argument lists through the parser, which gives either a parsed command line or an exit
 * status with its text, and checks both outcomes against the option table. parse_ok and parse_exit
 * each unwrap one side of that result and record a test failure when the other side turns up.
 * field_text turns an option's field into text, so one loop can compare options of different
 * types. Several tests walk the whole table, so a new option is covered without being named, but
 * the fixed counts must follow the table. One test holds the command line to the same rules as the
 * configuration file's reader.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

#include <set>

#include "config/options_table.h"
#include "config/startup_checks.h"

using namespace velmor;

namespace velmor::config {
namespace {

// Reads the field of an option as text, for comparisons across types.
std::string field_text(const Config& c, const options::OptionDef& def) {
  // def.field is a variant of pointers to members of Config, so the visitor is compiled once for
  // each field type and the branch is picked at compile time. Without its own branch a bool would
  // reach std::to_string and read as 1 or 0. A list field is reduced to present or absent, so two
  // different lists compare equal here.
  return std::visit(
      [&](auto member) -> std::string {
        const auto& v = c.*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, IoModel>) {
          return v == IoModel::automatic ? "auto" : v == IoModel::uring ? "uring" : "evloop";
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
          return v ? "present" : "absent";
        } else {
          return std::to_string(v);
        }
      },
      def.field);
}

CommandLine parse_ok(std::vector<std::string> args) {
  auto r = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&r)) {
    // ADD_FAILURE records the failure and goes on, since the ASSERT macros cannot be used in a
    // function that returns a value. The caller then checks a default CommandLine, so failures
    // reported after this one may just follow from it.
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<CommandLine>(std::move(r));
}

CommandLineExit parse_exit(std::vector<std::string> args) {
  auto r = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&r)) return *exit;
  ADD_FAILURE() << "the command line was accepted";
  return {};
}

TEST(OptionTable, EightySevenOptionsInHelpOrderWithTheirDefaults) {
  ASSERT_EQ(options::all().size(), 87u);
  EXPECT_EQ(options::all().front().name, "port");
  EXPECT_EQ(options::all().back().name, "hll-write-format");
  std::set<std::string_view> names;
  int without_directive = 0;
  const Config defaults;
  for (const options::OptionDef& def : options::all()) {
    // insert gives false in second for a name already seen, so a duplicate in the table fails
    // here.
    EXPECT_TRUE(names.insert(def.name).second) << def.name;
    if (!def.has_directive) ++without_directive;
    // A host and port option is not read back from its default text; the check is just that it
    // starts unset.
    if (def.kind == options::Kind::host_port) {
      EXPECT_FALSE(defaults.replicaof);
      continue;
    }
    // Each default text reads by the option's own rule to the value the
    // record starts with.
    ASSERT_EQ(options::check_value(def, def.default_text), "") << def.name;
    Config from_text;
    options::store_value(def, from_text, def.default_text);
    EXPECT_EQ(field_text(from_text, def), field_text(defaults, def)) << def.name;
  }
  EXPECT_EQ(without_directive, 2);
  EXPECT_EQ(defaults.aof_rewrite_min_size, 64u << 20);
  EXPECT_EQ(defaults.slowlog_log_slower_than, UINT64_MAX);
}

TEST(CommandLine, NoArgumentsGiveTheDefaultsAndNothingGiven) {
  CommandLine cl = parse_ok({});
  // The empty set matters as much as the default values: an option listed in it would no longer
  // take its value from the configuration file.
  EXPECT_TRUE(cl.given.empty());
  const Config defaults;
  for (const options::OptionDef& def : options::all()) {
    EXPECT_EQ(field_text(cl.options, def), field_text(defaults, def)) << def.name;
  }
  EXPECT_FALSE(cl.options.bind_explicit);
  EXPECT_FALSE(cl.options.config_file_read);
}

TEST(CommandLine, ValuesAreReadByTheirRules) {
  struct Case {
    std::vector<std::string> args;
    const char* option;
    const char* expected;
  };
  // Sizes tell a bare letter from one with a b: 1k is 1000 while 1kb is 1024, and 1gb is 1024 *
  // 1024 * 1024 = 1073741824. A negative slow log threshold becomes 18446744073709551615, the
  // largest 64-bit value, which means off. Words such as JSON and URING are accepted in capitals
  // and read as their lower-case forms, and for replica-full-sync-guard the word no is kept as
  // off.
  for (const Case& c : std::initializer_list<Case>{
           {{"--port", "0"}, "port", "0"},
           {{"--port=7000"}, "port", "7000"},
           {{"--replica-priority", "2147483647"}, "replica-priority", "2147483647"},
           {{"--maxmemory", "1k"}, "maxmemory", "1000"},
           {{"--maxmemory", "1kb"}, "maxmemory", "1024"},
           {{"--maxmemory", "1gb"}, "maxmemory", "1073741824"},
           {{"--protected-mode"}, "protected-mode", "true"},
           {{"--cluster-enabled"}, "cluster-enabled", "true"},
           {{"--aof"}, "aof", "true"},
           {{"--aof-preamble", "false"}, "aof-preamble", "false"},
           {{"--protected-mode", "no"}, "protected-mode", "false"},
           {{"--cluster-enabled", "yes"}, "cluster-enabled", "true"},
           {{"--aof-preamble", "no"}, "aof-preamble", "false"},
           {{"--io-model", "evloop"}, "io-model", "evloop"},
           {{"--log-format", "json"}, "log-format", "json"},
           {{"--threads", "+4"}, "threads", "4"},
           {{"--slave-priority", "5"}, "replica-priority", "5"},
           {{"--query-buffer-idle-resize-after-ms", "5"}, "query-buffer-idle-resize-after-ms", "5"},
           {{"--appendfsync", "whatever"}, "appendfsync", "whatever"},  // left to the start's check
           // In the configuration file reader's form.
           {{"--log-format", "JSON"}, "log-format", "json"},
           {{"--io-model", "URING"}, "io-model", "uring"},
           {{"--loglevel", "WARN"}, "loglevel", "warn"},
           {{"--tls-auth-clients", "YES"}, "tls-auth-clients", "yes"},
           {{"--replica-full-sync-guard", "no"}, "replica-full-sync-guard", "off"},
           {{"--replica-full-sync-guard", "Shrink"}, "replica-full-sync-guard", "shrink"},
           {{"--hll-write-format", "REDIS"}, "hll-write-format", "redis"},
           {{"--slowlog-log-slower-than", "-5"}, "slowlog-log-slower-than", "18446744073709551615"},
           {{"--slowlog-log-slower-than", "2500"}, "slowlog-log-slower-than", "2500"},
           {{"--dir", "/tmp/a b"}, "dir", "/tmp/a b"},
           // "--name=" is the empty value; the next argument stays an option.
           {{"--requirepass=", "--port", "7001"}, "requirepass", ""},
           {{"--repl-backlog-size", "1mb"}, "repl-backlog-size", "1048576"},
       }) {
    CommandLine cl = parse_ok(c.args);
    const options::OptionDef* def = options::find(c.option);
    // A name in the table that matches no option would give a null pointer, which the next line
    // dereferences.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(field_text(cl.options, *def), c.expected) << c.args[0];
    // The id comes from the option's main name, so the --slave-priority case also shows that an
    // alias is recorded under replica-priority.
    EXPECT_TRUE(given_on_command_line(cl.given, options::id_of(c.option))) << c.args[0];
  }
}

TEST(CommandLine, EveryBooleanOptionTakesTheConfigurationFilesWords) {
  struct Form {
    std::vector<std::string> after;  // what follows "--name", or "=" and a word
    bool joined;
    const char* expected;
  };
  // The count guards the loop: without it, an option whose kind no longer passes the filter below
  // would drop out of the test unseen.
  int booleans = 0;
  for (const options::OptionDef& def : options::all()) {
    if (def.kind != options::Kind::flag && def.kind != options::Kind::yes_no) continue;
    ++booleans;
    const std::string name = "--" + std::string(def.name);
    for (const Form& f : std::initializer_list<Form>{
             {{"no"}, false, "false"},
             {{"yes"}, false, "true"},
             {{"no"}, true, "false"},
             {{"yes"}, true, "true"},
             {{"FALSE"}, false, "false"},
             {{"true"}, true, "true"},
             {{"0"}, false, "false"},
             {{"1"}, false, "true"},
         }) {
      std::vector<std::string> args;
      if (f.joined) {
        args.push_back(name + "=" + f.after[0]);
      } else {
        args.push_back(name);
        args.insert(args.end(), f.after.begin(), f.after.end());
      }
      // If the word were not taken as the value, it would be left as a stray argument and the line
      // refused. If too much were taken, port would not be 7001.
      args.insert(args.end(), {"--port", "7001"});  // the word does not swallow what follows
      CommandLine cl = parse_ok(args);
      EXPECT_EQ(field_text(cl.options, def), f.expected) << args[0] << " " << f.after[0];
      EXPECT_TRUE(given_on_command_line(cl.given, options::id_of(def.name))) << args[0];
      EXPECT_EQ(cl.options.port, 7001) << args[0];
    }
    // Alone, a flag turns the setting on; a value option needs its word.
    if (def.kind == options::Kind::flag) {
      CommandLine alone = parse_ok({name, "--port", "7001"});
      EXPECT_EQ(field_text(alone.options, def), "true") << name;
      EXPECT_EQ(alone.options.port, 7001) << name;
    } else {
      EXPECT_EQ(parse_exit({name}).status, 2) << name;
    }
    // A following word that is not a boolean is an error even for a flag, which could otherwise
    // stand alone.
    CommandLineExit on = parse_exit({name, "on"});
    EXPECT_EQ(on.status, 2) << name;
    EXPECT_NE(on.err.find("expected 'yes' or 'no', got 'on'"), std::string::npos) << on.err;
  }
  EXPECT_EQ(booleans, 13);
}

TEST(CommandLine, ReplicaofTakesPairsAndRepeats) {
  CommandLine one = parse_ok({"--replicaof", "10.0.0.1", "6379"});
  ASSERT_TRUE(one.options.replicaof);
  EXPECT_EQ(*one.options.replicaof, (std::vector<std::string>{"10.0.0.1", "6379"}));
  EXPECT_EQ(one.options.replicaof_addr(), std::make_pair(std::string("10.0.0.1"), uint16_t{6379}));
  CommandLine two = parse_ok({"--replicaof", "a", "1", "--replicaof", "b", "2"});
  // The pairs are kept in one flat list in the order given. replicaof_addr gives an address for a
  // single pair and none for two.
  EXPECT_EQ(*two.options.replicaof, (std::vector<std::string>{"a", "1", "b", "2"}));
  EXPECT_FALSE(two.options.replicaof_addr());
  EXPECT_EQ(parse_exit({"--replicaof", "10.0.0.1"}).status, 2);
}

TEST(CommandLine, ErrorsEndWithStatusTwoAndTheParsersMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* in_message;
  };
  // in_message is a part that the error text must contain. An empty one is found in any text, so
  // the case of --port with -1 checks just the status and the empty output. The word On is
  // reported in lower case. 9223372036854775808 is 2^63, one more than a signed 64-bit number can
  // hold.
  for (const Case& c : std::initializer_list<Case>{
           {{"--port", "65536"}, "--port"},
           {{"--port", "-1"}, ""},
           {{"--replica-priority", "2147483648"}, "--replica-priority"},
           {{"--maxmemory", "3x"}, "invalid value '3x' for '--maxmemory': not a memory size"},
           {{"--aof-preamble"}, "--aof-preamble"},
           {{"--protected-mode", "On"}, "expected 'yes' or 'no', got 'on'"},
           {{"--cluster-enabled=maybe"}, "expected 'yes' or 'no', got 'maybe'"},
           {{"--aof-preamble", "nope"}, "expected 'yes' or 'no', got 'nope'"},
           {{"--log-format", "xml"}, "--log-format"},
           {{"--io-model", "fast"}, "--io-model"},
           {{"--no-such-option"}, "--no-such-option"},
           {{"positional"}, "positional"},
           {{"--port"}, "--port"},
           {{"--threads", "1.5"}, "--threads"},
           {{"--dir", "\xFF"}, "UTF-8"},
           // What the configuration file's reader refuses, with its text.
           {{"--backupdirname", ""}, "--backupdirname: 'backupdirname' cannot be empty"},
           {{"--loglevel", "trace"},
            "--loglevel: invalid value 'trace' for 'loglevel': expected debug, verbose, notice, warning or nothing"},
           {{"--cluster-announce-hostname", "node_1"}, "may only have letters, digits, '-' and '.', not 'node_1'"},
           {{"--replicaof", "10.0.0.1", "port"}, "invalid value 'port' for 'replicaof': not a number in range"},
           {{"--slowlog-log-slower-than", "9223372036854775808"}, "--slowlog-log-slower-than"},
       }) {
    CommandLineExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2) << c.args[0];
    EXPECT_TRUE(exit.out.empty()) << c.args[0];
    EXPECT_NE(exit.err.find(c.in_message), std::string::npos) << c.args[0] << ": " << exit.err;
  }
}

// A refused command line never shows a word of a secret's value: neither
// the value itself nor the words after it up to the next option (the rest of
// a password with a blank, left unquoted), in any form the refusal takes.
TEST(CommandLine, RefusalsShowNoWordOfASecretsValue) {
  // Neither word would turn up in a message by itself, so finding one in the error text means that
  // a part of the value was shown.
  const char* const words[] = {"Zq7pw", "Xy9tail"};
  for (const char* secret : {"--requirepass", "--masterauth", "--cluster-bus-secret", "--primaryauth"}) {
    const std::string o(secret);
    // The forms differ in how the line goes wrong: a stray second word, one that starts with a
    // dash, the value joined by =, another option after the stray word, and a byte \xFF, which is
    // not valid in UTF-8, in the value or in the word after it.
    const std::vector<std::vector<std::string>> lines = {
        {o, "Zq7pw", "Xy9tail"},
        {o, "Zq7pw", "-Xy9tail"},
        {o + "=Zq7pw", "Xy9tail"},
        {o, "Zq7pw", "Xy9tail", "--port", "1"},
        {o, "Zq7\xFFpw"},
        {o + "=Zq7\xFFpw"},
        {o, "Zq7pw", "Xy9\xFFtail"},
    };
    for (const std::vector<std::string>& args : lines) {
      CommandLineExit exit = parse_exit(args);
      std::string shown;
      for (const std::string& a : args) shown += a + " ";
      EXPECT_EQ(exit.status, 2) << shown;
      EXPECT_NE(exit.err.find("(hidden)"), std::string::npos) << shown << ": " << exit.err;
      for (const char* w : words) EXPECT_EQ(exit.err.find(w), std::string::npos) << shown << ": " << exit.err;
    }
  }
  // The exact texts pin down what replaces the value. In the separate form just the stray word is
  // listed, while in the joined form the option is listed too, with its name kept and its value
  // replaced.
  EXPECT_EQ(parse_exit({"--requirepass", "Zq7pw", "Xy9tail"}).err,
            "The following argument was not expected: (hidden)\nRun with --help for more information.\n");
  EXPECT_EQ(parse_exit({"--primaryauth=Zq7pw", "Xy9tail"}).err,
            "The following arguments were not expected: (hidden) --primaryauth=(hidden)\nRun with --help for more "
            "information.\n");
  EXPECT_EQ(parse_exit({"--masterauth", "Zq7\xFFpw"}).err,
            "Invalid UTF-8 in argument (hidden) after '--masterauth'\nRun with --help for more information.\n");
  EXPECT_EQ(parse_exit({"--masterauth=Zq7\xFFpw"}).err,
            "Invalid UTF-8 in argument '--masterauth=(hidden)'\nRun with --help for more information.\n");
  // Past the next option, and anywhere without a secret, words are shown.
  EXPECT_EQ(parse_exit({"--requirepass", "Zq7pw", "--port", "1", "stray"}).err,
            "The following argument was not expected: stray\nRun with --help for more information.\n");
  EXPECT_EQ(parse_exit({"--masteruser", "Zq7pw", "Xy9tail"}).err,
            "The following argument was not expected: Xy9tail\nRun with --help for more information.\n");
  // \xEF\xBF\xBD is U+FFFD, the replacement character: the broken byte is swapped for it, so the
  // message itself is valid UTF-8.
  EXPECT_EQ(parse_exit({"--dir", "a\xFF"}).err,
            "Invalid UTF-8 in argument 'a\xEF\xBF\xBD'\nRun with --help for more information.\n");
}

// A value has one rule, wherever it is given: every option's value given on
// the command line is taken or refused as the same value on a configuration
// file's line (the start's checks included), and kept in the same form.
TEST(CommandLine, EveryValueIsTakenOrRefusedAsTheConfigurationFileTakesIt) {
  // The probes carry no expected results. The two readers are compared with each other, so a rule
  // changed in one of them alone shows up as a mismatch.
  const std::vector<std::string> probes = {
      "",      "0",     "1",         "+5",       "-1",         "65536",   "4294967296", "9223372036854775808",
      "yes",   "No",    "TRUE",      "maybe",    "1gb",        "3x",      "info",       "WARN",
      "trace", "json",  "JSON",      "URING",    "xml",        "always",  "EverySec",   "REDIS",
      "bogus", "SWAPDB", "OFF",      "no",       "Shrink",     "ip",      "HOSTNAME",   "dns",
      "node_1", "node-1.example",    "KEA",      "xyz!",       "https://x", "HTTPS://x", "a b",
      "*.example.com", "-x", "AllKeys-LRU", "on-empty-db", "optional"};
  for (const options::OptionDef& def : options::all()) {
    // An option without a directive has no file line to compare with, and a host and port pair is
    // two words, which one joined value cannot give.
    if (!def.has_directive || def.kind == options::Kind::host_port) continue;
    for (const std::string& value : probes) {
      // A flag given as "--name=" is the flag alone, which no file line is.
      if (def.kind == options::Kind::flag && value.empty()) continue;
      Config file;
      const bool file_takes =
          !file.apply_directive(def.name, {value}, {}, DirectiveReach::option_set_only).is_refused() &&
          !startup_checks::check_options(file).fatal;
      // The joined form keeps the probe tied to its option, so that -x is not read as an argument
      // of its own.
      auto r = parse_command_line({"--" + std::string(def.name) + "=" + value});
      const CommandLine* cl = std::get_if<CommandLine>(&r);
      // A value may pass the parser and still be stopped by the start's checks, so on both sides
      // it counts as taken only once check_options finds nothing fatal. cl is null when the parser
      // refused, and must be tested first.
      const bool line_takes = cl != nullptr && !startup_checks::check_options(cl->options).fatal;
      EXPECT_EQ(line_takes, file_takes) << "--" << def.name << "=" << value;
      if (line_takes && file_takes) {
        EXPECT_EQ(field_text(cl->options, def), field_text(file, def)) << "--" << def.name << "=" << value;
      }
    }
  }
  // One form only the command line has: the help shows the slow log's
  // threshold off as all ones, and takes it so.
  CommandLine off = parse_ok({"--slowlog-log-slower-than", "18446744073709551615"});
  EXPECT_EQ(off.options.slowlog_log_slower_than, UINT64_MAX);
}

TEST(CommandLine, HelpAndVersionExitZeroOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    // Help is reported through the same exit type as an error, but with status 0 and its text in
    // out, which is why parse_exit fits here.
    CommandLineExit help = parse_exit({flag});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty());
    EXPECT_NE(help.out.find("--port PORT"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Port to listen"), std::string::npos);
    EXPECT_NE(help.out.find("--maxmemory-policy MAXMEMORY_POLICY"), std::string::npos);
    EXPECT_NE(help.out.find("--hll-write-format"), std::string::npos);
    // Hidden from the listing, accepted all the same.
    EXPECT_EQ(help.out.find("--query-buffer-idle-resize-after-ms"), std::string::npos);
    EXPECT_EQ(help.out.find("--slave-priority"), std::string::npos);
  }
  for (const char* flag : {"--version", "-V"}) {
    CommandLineExit version = parse_exit({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("velmor ") + VELMOR_VERSION + "\n");
  }
}

}  // namespace
}  // namespace velmor::config
