// Command-line parsing for the commands: flags, options that take a value and positional
// texts, with the usual usage and help texts and exit statuses (help: 0, usage error: 2).
#pragma once

#include <string>
#include <vector>

#include "base/value.hpp"

namespace base::cmdline {

class Parser {
public:
    Parser(std::string prog, std::string description);

    // A flag: false unless given; it takes no value. names are its spellings ("-v",
    // "--verbose"); dest is its key in the parsed result.
    void addFlag(const std::string& dest, std::vector<std::string> names, std::string help);
    // An option that takes one value ("--vpc x" or "--vpc=x"): null unless given, so an
    // absent option stays apart from one given with an empty value. metavar names the value
    // in the usage and help texts; empty means dest in capitals.
    void addOption(const std::string& dest, std::vector<std::string> names, std::string help,
                   std::string metavar = "");
    // For an option added before whose empty value the command would take for "not given":
    // "--vpc=" and "--vpc ''" are then a usage error, so that an empty shell variable is not
    // read as no choice at all.
    void refuseEmptyValue(const std::string& dest);
    // A required positional text, shown as metavar in the usage. With choices, any other text
    // is a usage error that names them.
    void addPositional(const std::string& dest, std::string metavar, std::string help = "",
                       std::vector<std::string> choices = {});

    // The options of args (the words after the program name) keyed by dest. "-h"/"--help"
    // print the help on stdout and end the command (Exit 0); a usage error prints the usage
    // and the reason on stderr and ends it with Exit 2. A long option may be shortened to
    // any prefix that names one option only; "--" ends the options. An option given twice
    // keeps its last value.
    Dict parse(const std::vector<std::string>& args) const;

    std::string usage() const;
    std::string help() const;
    // The usage and the reason on stderr, then Exit 2: also for a value the command itself
    // refuses once the words are parsed.
    [[noreturn]] void fail(const std::string& reason) const;

private:
    struct Flag {
        std::string dest;
        std::vector<std::string> names;
        std::string help;
        std::string metavar;  // empty for a flag, which takes no value
        bool emptyRefused = false;
    };
    struct Positional {
        std::string dest;
        std::string metavar;
        std::string help;
        std::vector<std::string> choices;  // empty: any text
    };

    const Flag* findFlag(const std::string& word) const;
    static std::string invocation(const Flag& flag);
    std::string takeValue(const Flag& flag, const std::vector<std::string>& args, std::size_t& i) const;
    void requireChoice(const Positional& positional, const std::string& word) const;

    std::string prog_;
    std::string description_;
    std::vector<Flag> flags_;
    std::vector<Positional> positionals_;
};

}  // namespace base::cmdline
