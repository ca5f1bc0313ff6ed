// The manual page and the shell completions, made from the command's own option tables (the
// CLI11 app that --help prints), so that they always name what the command takes.
#include "generate.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kestravon::cli {

namespace {

// What the generators need of one option.
struct OptionInfo {
    std::vector<std::string> shorts, longs;  // without dashes
    std::string positional;                  // the name of a positional argument
    std::string description;                 // one paragraph
    std::string value;                       // the value's name ("FILE", "N"); empty for a flag
    std::vector<std::string> choices;        // the values it takes, where it names them
    bool required = false;
};

struct CommandInfo {
    std::string name, description, footer;
    std::vector<OptionInfo> options;
};

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// "TEXT:{fast,normal,best}": the values of a set that the option is checked against.
std::vector<std::string> choices_of(const std::string& type_name) {
    std::vector<std::string> out;
    auto open = type_name.find('{'), close = type_name.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return out;
    std::stringstream items(type_name.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(items, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

OptionInfo info_of(const CLI::Option* opt) {
    OptionInfo o;
    o.shorts = opt->get_snames();
    o.longs = opt->get_lnames();
    if (!opt->nonpositional()) o.positional = opt->get_name();
    o.description = one_line(opt->get_description());
    o.required = opt->get_required();
    if (opt->get_items_expected_min() > 0 || !opt->get_option_text().empty()) {
        std::string type = opt->get_type_name();
        o.choices = choices_of(type);
        o.value = opt->get_option_text().empty() ? type.substr(0, type.find(':')) : opt->get_option_text();
        if (o.value.empty()) o.value = "VALUE";
    }
    return o;
}

CommandInfo command_of(const CLI::App& app) {
    CommandInfo c;
    c.name = app.get_name();
    c.description = one_line(app.get_description());
    c.footer = app.get_footer();
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_group().empty()) continue;  // hidden
        c.options.push_back(info_of(opt));
    }
    return c;
}

std::vector<std::string> words_of(const OptionInfo& o) {
    std::vector<std::string> out;
    for (const auto& s : o.shorts) out.push_back("-" + s);
    for (const auto& l : o.longs) out.push_back("--" + l);
    return out;
}

// Whether the option's value is a file name (and so completes as one).
bool takes_files(const OptionInfo& o) {
    if (o.value.empty() || !o.choices.empty()) return false;
    if (o.value == "FILE" || o.value == "LIST") return true;
    for (const auto& l : o.longs)
        if (l.size() >= 4 && (l.compare(l.size() - 4, 4, "file") == 0 || l == "output")) return true;
    return false;
}

// A description short enough for a completion menu: its first clause.
std::string brief(const std::string& text) {
    std::size_t cut = std::min({text.find("; "), text.find(". "), text.find(" ("), text.size()});
    std::string out = text.substr(0, cut);
    if (out.size() > 90) out = out.substr(0, out.rfind(' ', 87)) + "...";
    return out;
}

// ---------------------------------------------------------------- manual page

// Text as roff shows it literally: backslashes and hyphens escaped, no line taken for a request.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    return out;
}

std::string roff_line(const std::string& text) {
    std::string out = roff(text);
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// A footer's lines as paragraphs: a line that starts with spaces continues as an indented line.
void roff_footer(std::ostream& out, const std::string& footer) {
    std::stringstream lines(footer);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            out << ".PP\n";
            continue;
        }
        if (line[0] == ' ') out << ".br\n";
        out << roff_line(line.substr(line.find_first_not_of(' '))) << "\n";
    }
}

void option_item(std::ostream& out, const OptionInfo& o) {
    out << ".TP\n";
    if (!o.positional.empty()) {
        out << "\\fI" << roff(o.positional) << "\\fR\n";
    } else {
        std::string head;
        for (const auto& w : words_of(o)) head += (head.empty() ? "" : ", ") + ("\\fB" + roff(w) + "\\fR");
        if (!o.value.empty()) head += " \\fI" + roff(o.value) + "\\fR";
        out << head << "\n";
    }
    out << roff_line(o.description);
    if (!o.choices.empty()) {
        std::string list;
        for (const auto& v : o.choices) list += (list.empty() ? "" : ", ") + v;
        out << " (" << roff(list) << ")";
    }
    out << "\n";
}

std::string synopsis_of(const CommandInfo& c) {
    std::string s = "\\fBkestravon\\fR [\\fIGLOBAL OPTIONS\\fR] \\fB" + roff(c.name) + "\\fR";
    for (const auto& o : c.options)
        if (!o.positional.empty()) s += o.required ? " \\fI" + roff(o.positional) + "\\fR" : " [\\fI" + roff(o.positional) + "\\fR]";
    return s + " [\\fIOPTIONS\\fR]";
}

void write_man(std::ostream& out, const CommandInfo& top, const std::vector<CommandInfo>& subs, const std::string& version) {
    out << ".\\\" The manual page of kestravon, made from the command's option tables.\n";
    out << ".TH KESTRAVON 1 \"\" \"" << roff(version) << "\" \"User Commands\"\n";
    out << ".SH NAME\nkestravon \\- " << roff(top.description.substr(top.description.find(':') + 2)) << "\n";
    out << ".SH SYNOPSIS\n";
    for (const auto& c : subs) out << synopsis_of(c) << "\n.br\n";
    out << ".SH DESCRIPTION\n";
    out << "Each subcommand calls one operation of the archive engine and prints its result.\n";
    out << ".SH GLOBAL OPTIONS\n";
    for (const auto& o : top.options) option_item(out, o);
    out << ".SH SUBCOMMANDS\n";
    for (const auto& c : subs) {
        out << ".SS " << roff(c.name) << "\n" << roff_line(c.description) << "\n.PP\n" << synopsis_of(c) << "\n";
        for (const auto& o : c.options) option_item(out, o);
    }
    out << ".SH NOTES\n";
    roff_footer(out, top.footer);
    out << ".SH ENVIRONMENT\n.TP\n.B KESTRAVON_PASSWORD\nthe password, where no \\fB\\-\\-password\\-file\\fR is given\n";
    out << ".TP\n.B KESTRAVON_SOURCE_PASSWORD\nthe password of the source of \\fBconvert\\fR\n";
    out << ".TP\n.B TMPDIR\nwhere an archive read from standard input that must seek is copied\n";
}

// ---------------------------------------------------------------- bash

// Text inside single quotes of a POSIX shell.
std::string sq(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The words once each, in their first order, separated by spaces.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    std::vector<std::string> seen;
    for (const auto& w : words) {
        if (std::find(seen.begin(), seen.end(), w) != seen.end()) continue;
        seen.push_back(w);
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

void write_bash(std::ostream& out, const CommandInfo& top, const std::vector<CommandInfo>& subs) {
    std::vector<std::string> names, global;
    for (const auto& c : subs) names.push_back(c.name);
    for (const auto& o : top.options)
        for (const auto& w : words_of(o)) global.push_back(w);
    out << "# bash completion for kestravon, made from the command's option tables.\n";
    out << "_kestravon() {\n";
    out << "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" sub=\"\" i\n";
    out << "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    out << "        case \"${COMP_WORDS[i]}\" in\n";
    out << "        " << [&] {
        std::string alt;
        for (const auto& n : names) alt += (alt.empty() ? "" : "|") + n;
        return alt;
    }() << ") sub=\"${COMP_WORDS[i]}\"; break ;;\n";
    out << "        esac\n    done\n";
    out << "    local opts=\"\"\n    case \"$sub\" in\n";
    out << "    \"\")\n        COMPREPLY=($(compgen -W " << sq(joined(names) + " " + joined(global)) << " -- \"$cur\"))\n        return ;;\n";
    for (const auto& c : subs) {
        std::vector<std::string> words = global;
        for (const auto& o : c.options)
            for (const auto& w : words_of(o)) words.push_back(w);
        out << "    " << c.name << ")\n        opts=" << sq(joined(words)) << "\n";
        out << "        case \"$prev\" in\n";
        for (const auto& o : c.options) {
            if (o.value.empty() || words_of(o).empty()) continue;
            std::string alt;
            for (const auto& w : words_of(o)) alt += (alt.empty() ? "" : "|") + w;
            if (!o.choices.empty())
                out << "        " << alt << ") COMPREPLY=($(compgen -W " << sq(joined(o.choices)) << " -- \"$cur\")); return ;;\n";
            else if (takes_files(o))
                out << "        " << alt << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
            else
                out << "        " << alt << ") COMPREPLY=(); return ;;\n";
        }
        out << "        esac ;;\n";
    }
    out << "    esac\n";
    out << "    if [[ \"$cur\" == -* ]]; then\n        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n";
    out << "    else\n        COMPREPLY=($(compgen -f -- \"$cur\"))\n    fi\n}\n";
    out << "complete -o filenames -F _kestravon kestravon\n";
}

// ---------------------------------------------------------------- zsh

// A description inside an _arguments spec: no brackets, no colons' meaning, single-quote safe.
std::string zdesc(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '[') out += '(';
        else if (c == ']') out += ')';
        else if (c == ':') out += "\\:";
        else if (c == '\'') out += "'\\''";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

std::string zsh_spec(const OptionInfo& o) {
    std::string action;
    if (!o.choices.empty()) action = ":" + zdesc(o.value) + ":(" + joined(o.choices) + ")";
    else if (takes_files(o)) action = ":" + zdesc(o.value) + ":_files";
    else if (!o.value.empty()) action = ":" + zdesc(o.value) + ": ";
    std::string desc = "[" + zdesc(brief(o.description)) + "]";
    std::vector<std::string> words = words_of(o);
    if (words.size() == 1) return "'" + words[0] + desc + action + "'";
    std::string excl = "(" + joined(words) + ")";
    std::string alt;
    for (const auto& w : words) alt += (alt.empty() ? "" : ",") + w;
    return "'" + excl + "'{" + alt + "}'" + desc + action + "'";
}

void write_zsh(std::ostream& out, const CommandInfo& top, const std::vector<CommandInfo>& subs) {
    out << "#compdef kestravon\n# zsh completion for kestravon, made from the command's option tables.\n\n";
    out << "_kestravon() {\n    local curcontext=\"$curcontext\" state line\n    typeset -A opt_args\n";
    out << "    _arguments -C \\\n";
    for (const auto& o : top.options) out << "        " << zsh_spec(o) << " \\\n";
    out << "        '1:subcommand:->subcommand' \\\n        '*::argument:->argument'\n";
    out << "    case $state in\n    subcommand)\n        local -a subcommands\n        subcommands=(\n";
    for (const auto& c : subs) out << "            '" << c.name << ":" << zdesc(brief(c.description)) << "'\n";
    out << "        )\n        _describe -t subcommands 'kestravon subcommand' subcommands ;;\n";
    out << "    argument)\n        case $words[1] in\n";
    for (const auto& c : subs) {
        out << "        " << c.name << ")\n            _arguments \\\n";
        for (const auto& o : top.options) out << "                " << zsh_spec(o) << " \\\n";
        for (const auto& o : c.options)
            if (o.positional.empty() && o.longs != std::vector<std::string>{"help"})
                out << "                " << zsh_spec(o) << " \\\n";
        out << "                '*:file:_files' ;;\n";
    }
    out << "        esac ;;\n    esac\n}\n\n_kestravon \"$@\"\n";
}

// ---------------------------------------------------------------- fish

void write_fish(std::ostream& out, const CommandInfo& top, const std::vector<CommandInfo>& subs) {
    std::vector<std::string> names;
    for (const auto& c : subs) names.push_back(c.name);
    out << "# fish completion for kestravon, made from the command's option tables.\n";
    out << "complete -c kestravon -f\n";
    auto option_line = [&](const std::string& condition, const OptionInfo& o) {
        out << "complete -c kestravon -n " << sq(condition);
        for (const auto& s : o.shorts) out << " -s " << s;
        for (const auto& l : o.longs) out << " -l " << l;
        if (!o.choices.empty()) out << " -x -a " << sq(joined(o.choices));
        else if (takes_files(o)) out << " -r -F";
        else if (!o.value.empty()) out << " -x";
        out << " -d " << sq(brief(o.description)) << "\n";
    };
    for (const auto& o : top.options) option_line("true", o);
    for (const auto& c : subs)
        out << "complete -c kestravon -n '__fish_use_subcommand' -a " << c.name << " -d " << sq(c.description) << "\n";
    for (const auto& c : subs) {
        std::string cond = "__fish_seen_subcommand_from " + c.name;
        out << "complete -c kestravon -n " << sq(cond) << " -F\n";
        for (const auto& o : c.options)
            if (o.positional.empty()) option_line(cond, o);
    }
}

}  // namespace

int generate(const CLI::App& app, const std::string& kind, const std::string& path, const std::string& version) {
    CommandInfo top = command_of(app);
    std::vector<CommandInfo> subs;
    for (const CLI::App* s : app.get_subcommands({})) subs.push_back(command_of(*s));
    std::ostringstream text;
    if (kind == "man") write_man(text, top, subs, version);
    else if (kind == "bash") write_bash(text, top, subs);
    else if (kind == "zsh") write_zsh(text, top, subs);
    else if (kind == "fish") write_fish(text, top, subs);
    else {
        std::cerr << "kestravon: --generate takes man, bash, zsh or fish\n";
        return 2;
    }
    if (path.empty() || path == "-") {
        std::cout << text.str();
        return std::cout.flush() ? 0 : 10;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text.str();
    if (!out.flush()) {
        std::cerr << "kestravon: cannot write " << path << "\n";
        return 10;
    }
    return 0;
}

}  // namespace kestravon::cli
