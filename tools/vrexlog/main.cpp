// vrexlog: finds, lists, dumps, verifies, repairs, compacts and follows the component's logs.
// The command line is parsed here; each command lives in a file of its own.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"

#ifndef VREX_VERSION
#error "the build names the version (VREX_VERSION)"
#endif

namespace {

// Used twice, at the end of PrintHelp and as the parser's footer. Nothing ties the text to the
// status constants the commands return, so a change there has to be repeated here.
constexpr char kExitStatus[] =
    "Exit status: 0 success (verify: every log sound; where: logs land in the log folder),\n"
    "1 damage found (where: logs would land in the working folder), 2 a log, the folder or the\n"
    "registry could not be read, 3 another process holds the log (repair, compact), 4 a change\n"
    "could not be made, 64 bad usage.";

// Kept by hand, unlike the help the parser builds: a new option has to be added here too.
constexpr char kUsageText[] =
    "usage: vrexlog where [DICTID] [--json]\n"
    "       vrexlog list [--json]\n"
    "       vrexlog dump [--json] [--all] [--codepage N] LOG\n"
    "       vrexlog verify [--json] LOG... | --all\n"
    "       vrexlog repair LOG\n"
    "       vrexlog compact LOG\n"
    "       vrexlog follow [--json] [--all] [--new] [--codepage N] LOG\n";

void PrintHelp() {
    std::printf(
        "%s\n"
        "Finds, lists, dumps, verifies, repairs, compacts and follows the logs of VrexLog.\n"
        "A LOG is a dictionary id, resolved as the component resolves it, or the path of a\n"
        ".vdl file. vrexlog COMMAND --help tells more of each command.\n"
        "\n"
        "  where    the registry in use, the log root, the log folder and a verdict\n"
        "  list     every log of the log folder: records, bytes, damage, held or not, copies\n"
        "  dump     the records of a log, one a line (--json: JSON Lines with every field)\n"
        "  verify   read every record; the first damage with its offset and reason\n"
        "  repair   copy a damaged log aside and cut it at the damage, as the component does\n"
        "  compact  rewrite a log without its deleted records (crash-safe)\n"
        "  follow   print records as they are appended, and deletions, clears, destroys\n"
        "  --help   show this text\n"
        "  --version  show the version\n"
        "\n"
        "Reading commands share the log with the process that holds it; repair and compact\n"
        "need it free. The registry is the hive named by VREX_REGISTRY (default\n"
        "/etc/vrex/registry.reg); texts are decoded from the ANSI code page (VREX_ACP).\n"
        "\n"
        "%s\n",
        kUsageText, kExitStatus);
}

void AddCodePage(CLI::App* command, vrexlog_tool::Options& options) {
    command->add_option("--codepage", options.codePage,
                        "decode texts from this code page instead of the ANSI code page");
}

}  // namespace

// Answers the bare calls itself, lets CLI11 fill one Options, checks the one rule left to test
// after parsing and hands over to the chosen command, whose result becomes the exit status.
int main(int argc, char** argv) {
    using namespace vrexlog_tool;
    // Only the lone flag gets the hand-written page. With a command in front, as in `dump --help`,
    // argc is 3 and the parser prints that command's help.
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        PrintHelp();
        return kOk;
    }
    if (argc < 2) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    // The parser keeps references to these fields and writes them during parse(), so the object
    // must live at least until then. Subcommands share fields such as `json` and `logs`, which
    // works because only one command can be given.
    Options options;
    CLI::App app{
        "Finds, lists, dumps, verifies, repairs, compacts and follows VrexLog logs.\n"
        "A LOG is a dictionary id (resolved as the component resolves it) or the path "
        "of a .vdl file.",
        "vrexlog"};
    app.set_version_flag("--version", std::string("vrexlog (VrexLog) ") + VREX_VERSION);
    // Set before the subcommands are added, as CLI11 hands the footer on to a subcommand at that
    // moment.
    app.footer(kExitStatus);
    app.require_subcommand(1);

    CLI::App* where = app.add_subcommand("where", "show the registry, the log root and a verdict");
    where->add_option("DICTID", options.dictId, "also show the file this dictionary's log maps to");
    where->add_flag("--json", options.json, "one JSON object");

    CLI::App* list = app.add_subcommand("list", "every log in the log folder");
    list->add_flag("--json", options.json, "JSON Lines, one log a line");

    CLI::App* dump = app.add_subcommand("dump", "the live records of a log, one a line");
    dump->add_flag("--json", options.json, "JSON Lines with every field");
    // ShowRecord passes the same flag on to RecordJson, so its JSON lines have a `deleted` key
    // just under --all.
    dump->add_flag("--all", options.all, "the records marked deleted too");
    dump->add_option("LOG", options.logs, "dictionary id or .vdl path")->required()->expected(1);
    AddCodePage(dump, options);

    CLI::App* verify =
        app.add_subcommand("verify", "read every record; report the first damage of each log");
    verify->add_flag("--json", options.json, "JSON Lines, one log a line");
    verify->add_flag("--all", options.all, "every log in the log folder");
    // Not required here, because --all may stand in for it; the test after parsing sees to it that
    // one of them is given.
    verify->add_option("LOG", options.logs, "dictionary ids or .vdl paths");

    CLI::App* repair = app.add_subcommand(
        "repair", "set a damaged log aside and cut it back to its sound records");
    // Exactly one LOG, which is why RunRepair may take `logs.front()` without a test.
    repair->add_option("LOG", options.logs, "dictionary id or .vdl path")->required()->expected(1);

    CLI::App* compact = app.add_subcommand("compact", "rewrite a log without its deleted records");
    compact->add_option("LOG", options.logs, "dictionary id or .vdl path")->required()->expected(1);

    CLI::App* follow = app.add_subcommand("follow", "print records as they are appended");
    follow->add_flag("--json", options.json, "JSON Lines, as dump --json");
    follow->add_flag("--all", options.all, "show records marked deleted when starting");
    follow->add_flag("--new", options.fromEnd, "start at the end: only what comes later");
    follow->add_option("LOG", options.logs, "dictionary id or .vdl path")->required()->expected(1);
    AddCodePage(follow, options);

    // CallForHelp and CallForVersion derive from ParseError, so they are caught first; otherwise a
    // command's --help would end with kUsage. For these two, exit() prints the text and gives 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for its message only: CLI11's own error number is dropped in favour of kUsage.
        app.exit(e);
        return kUsage;
    }
    // True for both and for neither: --all with a name compares true == true, nothing given false
    // == false. The parsed() test is needed, as a plain `list` also leaves both unset and would be
    // refused.
    if (verify->parsed() && options.all == !options.logs.empty()) {
        std::fprintf(stderr, "vrexlog verify: name the logs or give --all, not both\n");
        return kUsage;
    }
    if (*where) return RunWhere(options);
    if (*list) return RunList(options);
    if (*dump) return RunDump(options);
    if (*verify) return RunVerify(options);
    if (*repair) return RunRepair(options);
    if (*compact) return RunCompact(options);
    // Needs no test: exactly one command was parsed, and the other six are ruled out.
    return RunFollow(options);
}
