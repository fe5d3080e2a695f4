// Command-line parsing for the commands: flags, options that take a value and positional
// texts, with the usual usage and help texts and exit statuses (help: 0, usage error: 2).
#include "base/cmdline.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"

namespace base::cmdline {
namespace {

// Keeps the declared flags, options and positionals in order and uses those lists both to parse
// words and to print the usage and help. An empty metavar is what marks a flag; anything else
// takes a value. parse() fills in defaults, sorts the words into options, positionals and unknown
// ones, and checks the positionals last. Errors and help leave by throwing Exit, so a result is
// returned only when the whole line was accepted.
const char* const kHelpDest = "help";

// A lone "-" is an ordinary word, but "-5" counts as an option.
bool isOptionWord(const std::string& word) { return word.size() > 1 && word.front() == '-'; }

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, so the char goes through unsigned
    // char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

Parser::Parser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
    // Registered before any other flag, so help leads both the usage line and the options list.
    flags_.push_back({kHelpDest, {"-h", "--help"}, "show this help message and exit", ""});
}

void Parser::addFlag(const std::string& dest, std::vector<std::string> names, std::string help) {
    flags_.push_back({dest, std::move(names), std::move(help), ""});
}

void Parser::addOption(const std::string& dest, std::vector<std::string> names, std::string help,
                       std::string metavar) {
    if (metavar.empty()) metavar = upper(dest);
    flags_.push_back({dest, std::move(names), std::move(help), std::move(metavar)});
}

void Parser::refuseEmptyValue(const std::string& dest) {
    // Works only on options already added; a flag or an unknown dest is passed over silently.
    for (auto& flag : flags_)
        if (flag.dest == dest && !flag.metavar.empty()) flag.emptyRefused = true;
}

void Parser::addPositional(const std::string& dest, std::string metavar, std::string help,
                           std::vector<std::string> choices) {
    positionals_.push_back({dest, std::move(metavar), std::move(help), std::move(choices)});
}

std::string Parser::usage() const {
    std::string text = "usage: " + prog_;
    for (const auto& flag : flags_) {
        text += flag.metavar.empty() ? fmt::format(" [{}]", flag.names.front())
                                     : fmt::format(" [{} {}]", flag.names.front(), flag.metavar);
    }
    for (const auto& positional : positionals_) text += " " + positional.metavar;
    return text + "\n";
}

std::string Parser::invocation(const Flag& flag) {
    // A flag gives "-v, --verbose"; an option repeats its metavar after each spelling, as in "-o
    // FILE, --out FILE".
    if (flag.metavar.empty()) return fmt::to_string(fmt::join(flag.names, ", "));
    std::vector<std::string> spellings;
    for (const auto& name : flag.names) spellings.push_back(name + " " + flag.metavar);
    return fmt::to_string(fmt::join(spellings, ", "));
}

std::string Parser::help() const {
    // The widest left column over options and positionals together, so that the help texts of both
    // sections line up.
    std::size_t width = 0;
    for (const auto& flag : flags_) width = std::max(width, invocation(flag).size());
    for (const auto& positional : positionals_) width = std::max(width, positional.metavar.size());
    const auto line = [&](const std::string& invocation, const std::string& help) {
        return help.empty() ? fmt::format("  {}\n", invocation)
                            : fmt::format("  {:<{}}  {}\n", invocation, width, help);
    };
    std::string text = usage() + "\n" + description_ + "\n";
    if (!positionals_.empty()) {
        text += "\npositional arguments:\n";
        for (const auto& positional : positionals_) text += line(positional.metavar, positional.help);
    }
    text += "\noptions:\n";
    for (const auto& flag : flags_) text += line(invocation(flag), flag.help);
    return text;
}

const Parser::Flag* Parser::findFlag(const std::string& word) const {
    std::vector<const Flag*> byPrefix;
    for (const auto& flag : flags_) {
        for (const auto& name : flag.names) {
            // An exact spelling wins at once, even when prefix matches were already collected:
            // with "--vpc-id" and "--vpc" declared, "--vpc" is not ambiguous.
            if (name == word) return &flag;
            // Only words starting with two dashes may be shortened; short options must match
            // exactly.
            if (word.starts_with("--") && name.starts_with(word)) byPrefix.push_back(&flag);
        }
    }
    if (byPrefix.size() > 1) {
        std::vector<std::string> candidates;
        for (const Flag* flag : byPrefix) candidates.push_back(flag->names.back());
        fail(fmt::format("ambiguous option: {} could match {}", word, fmt::join(candidates, ", ")));
    }
    return byPrefix.empty() ? nullptr : byPrefix.front();
}

void Parser::fail(const std::string& reason) const {
    std::cerr << usage() << fmt::format("{}: error: {}\n", prog_, reason) << std::flush;
    // Exit is no std::exception, so it passes handlers for those and reaches runCommand, which
    // returns its status.
    throw Exit{2};
}

void Parser::requireChoice(const Positional& positional, const std::string& word) const {
    const auto& choices = positional.choices;
    if (choices.empty() || std::find(choices.begin(), choices.end(), word) != choices.end()) return;
    std::vector<std::string> quoted;
    for (const auto& choice : choices) quoted.push_back("'" + choice + "'");
    fail(fmt::format("argument {}: invalid choice: '{}' (choose from {})", positional.metavar, word,
                     fmt::join(quoted, ", ")));
}

// The value of the option at args[i]: after its "=", else the next word, which is then consumed.
std::string Parser::takeValue(const Flag& flag, const std::vector<std::string>& args, std::size_t& i) const {
    const auto equals = args[i].find('=');
    std::string value;
    if (equals != std::string::npos) {
        // Only the first "=" separates, so "--tag=a=b" gives "a=b". This form also accepts a value
        // that starts with a dash, which the next-word form refuses.
        value = args[i].substr(equals + 1);
    } else if (i + 1 < args.size() && !isOptionWord(args[i + 1])) {
        // i is the loop index of parse(), so advancing it here keeps the value from being read
        // again as a positional.
        value = args[++i];
    } else {
        fail(fmt::format("argument {}: expected one argument", fmt::join(flag.names, "/")));
    }
    // Tested after both forms, so "--vpc=" and a separate empty word are treated alike.
    if (value.empty() && flag.emptyRefused)
        fail(fmt::format("argument {}: expected a value, not an empty one", fmt::join(flag.names, "/")));
    return value;
}

Dict Parser::parse(const std::vector<std::string>& args) const {
    Dict parsed = Dict::object();
    for (const auto& flag : flags_) {
        // Every dest except help gets a key up front, so callers can look up an option that was
        // not given: false for a flag, null for an option.
        if (flag.dest != kHelpDest) parsed[flag.dest] = flag.metavar.empty() ? Dict(false) : Dict();
    }
    std::vector<std::string> words;
    std::vector<std::string> unknown;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (optionsEnded || !isOptionWord(word)) {
            words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const auto equals = word.find('=');
        // Without "=", equals is npos and substr yields the whole word. takeValue() splits args[i]
        // again for the value.
        const Flag* flag = findFlag(word.substr(0, equals));
        if (flag == nullptr || (flag->metavar.empty() && equals != std::string::npos)) {
            // Collected rather than failed on, so that one message names them all. A flag written
            // with "=value" lands here too. The word after an unknown option is still read on its
            // own and may fill a positional.
            unknown.push_back(word);
        } else if (!flag->metavar.empty()) {
            parsed[flag->dest] = takeValue(*flag, args, i);
        } else if (flag->dest == kHelpDest) {
            std::cout << help() << std::flush;
            // Thrown as soon as help is reached, before positionals are checked, so "--help" works
            // without the required ones. A bad option value earlier on the line fails first.
            throw Exit{0};
        } else {
            parsed[flag->dest] = true;
        }
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < positionals_.size(); ++i) {
        if (i < words.size()) {
            // Words fill positionals in declared order. A bad choice is reported here, ahead of
            // missing arguments and unknown words.
            requireChoice(positionals_[i], words[i]);
            parsed[positionals_[i].dest] = words[i];
        } else {
            missing.push_back(positionals_[i].metavar);
        }
    }
    if (!missing.empty())
        fail("the following arguments are required: " + fmt::to_string(fmt::join(missing, ", ")));
    // Surplus words follow the unknown options in the message: with one positional, "a b --x"
    // reports "--x b".
    for (std::size_t i = positionals_.size(); i < words.size(); ++i) unknown.push_back(words[i]);
    if (!unknown.empty()) fail("unrecognized arguments: " + fmt::to_string(fmt::join(unknown, " ")));
    return parsed;
}

}  // namespace base::cmdline
