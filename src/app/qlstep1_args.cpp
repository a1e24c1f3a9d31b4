/*
 * Turns the command line's arguments into one Qlstep1Command and builds the usage and version
 * texts. The arguments are read once, from left to right, and the first bad one ends the parse
 * with kBad and a message saying why. A leading --configure hands the whole list to a parser of
 * its own, since KEY=VALUE pairs and options do not mix. The parse only fills in the command;
 * writing settings and reading the password from standard input are left to the caller, who goes
 * by the mode.
 */
#include "app/qlstep1_args.h"

#include "formats/text.h"
#include "run/client_id.h"
#include "version.h"

namespace ql {

namespace {

// qlstep1 --configure [KEY=VALUE ...] [--ftp-password-stdin]: every value is checked here, so
// that a refused one changes nothing at all.
Qlstep1Command ParseConfigureArgs(const std::vector<std::string>& args) {
  Qlstep1Command command;
  command.mode = Qlstep1Command::Mode::kConfigure;
  // Drops the settings collected so far, so a caller that overlooks the mode still finds none to
  // write. Returns a copy of the command, which lets each check end the parse in one statement.
  const auto bad = [&command](const std::string& why) {
    command.mode = Qlstep1Command::Mode::kBad;
    command.error = why;
    command.settings.clear();
    return command;
  };
  // Starts at 1 because args[0] is --configure itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--ftp-password-stdin") {
      if (command.ftpPasswordFromStdin) return bad(arg + " given twice");
      command.ftpPasswordFromStdin = true;
      continue;
    }
    // The first '=' splits the pair, so a value may hold more of them: a ManifestKey that ends in
    // '=' keeps its last character.
    const std::size_t eq = arg.find('=');
    // Any other option ends here, even one with a value such as --log=x, and so does a pair
    // without a name, such as =x.
    if (arg.rfind("--", 0) == 0 || eq == std::string::npos || eq == 0) {
      return bad("--configure takes KEY=VALUE and --ftp-password-stdin, not " + arg);
    }
    const std::string name = arg.substr(0, eq);
    // Given as an argument, the password would stay in the installer's log, the shell's
    // history and the list of processes.
    if (UCase(name) == "FTPPASSWORD") {
      // Repeats the name but not the value, which would put the password into the message. The
      // check looks at the name alone, so FTPPASSWORD= with nothing after it is refused too.
      return bad(name +
                 " is never given on the command line, where logs and process lists keep it: "
                 "pipe it into --configure --ftp-password-stdin");
    }
    const std::string key = ConfigurableSettingKey(name);
    if (key.empty()) {
      return bad("--configure does not set " + name +
                 "; it takes UpdateServerUrl, ManifestKey, ManifestKey2, FTPServer and "
                 "FTPPortNo");
    }
    // Compares the spelling ConfigurableSettingKey returned, not the one typed, so FTPPortNo=1
    // followed by ftpportno=2 counts as the same key twice.
    for (const SettingValue& seen : command.settings) {
      if (seen.key == key) return bad(key + " given twice");
    }
    const std::string value = arg.substr(eq + 1);
    if (const std::string why = SettingValueProblem(key, value); !why.empty()) return bad(why);
    // An empty value is listed like any other.
    command.settings.push_back({key, value});
  }
  // A bare --configure also gets here and stays kConfigure, with no settings and no password to
  // read.
  return command;
}

}  // namespace

// Options may come in any order, so rules that tie one to another wait until the loop has seen
// them all. The modes that stand alone return from inside the loop.
Qlstep1Command ParseQlstep1Args(const std::vector<std::string>& args) {
  Qlstep1Command command;
  // Only the mode and the error count after this: the policy and the log file may keep what
  // earlier arguments put there.
  const auto bad = [&command](const std::string& why) {
    command.mode = Qlstep1Command::Mode::kBad;
    command.error = why;
    return command;
  };
  // These record that an option was given, apart from its value, for the checks on repeats and on
  // what goes together. --already-set-up-ok needs no flag here, as its policy field starts false
  // and serves as one.
  bool unattended = false;
  bool haveId = false;
  bool haveName = false;
  bool haveLog = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    // Splits --log=a=b into --log and a=b. An argument without the leading "--" stays whole.
    // inlineValue tells --log=, whose value is blank and refused, from --log, whose value is the
    // next argument.
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // With a value, as in --help=x, this does not match and the argument ends as unknown, like the
    // other options that take none.
    if ((arg == "--help" || arg == "-h") && !inlineValue) {
      if (args.size() != 1) return bad(arg + " goes alone");
      command.mode = Qlstep1Command::Mode::kHelp;
      return command;
    }
    if (arg == "--version" && !inlineValue) {
      if (args.size() != 1) return bad(arg + " goes alone");
      command.mode = Qlstep1Command::Mode::kVersion;
      return command;
    }
    if (arg == "--configure") {
      // Past the first place, the options before it would have been parsed by other rules, so the
      // mix is refused rather than sorted out.
      if (i != 0 || inlineValue) return bad("--configure comes first, followed by KEY=VALUE");
      return ParseConfigureArgs(args);
    }
    if (arg == "--unattended" && !inlineValue) {
      if (unattended) return bad(arg + " given twice");
      unattended = true;
      continue;
    }
    if (arg == "--already-set-up-ok" && !inlineValue) {
      if (command.policy.alreadySetUpOk) return bad(arg + " given twice");
      command.policy.alreadySetUpOk = true;
      continue;
    }
    if (arg == "--make-program-folder" || arg == "--log") {
      if (!inlineValue) {
        if (i + 1 >= args.size()) return bad(arg + " needs a value");
        // Steps over the value so that the loop does not read it as an option. It is taken as it
        // stands, even if it begins with "--".
        value = args[++i];
      }
      if (IsBlank(value)) return bad(arg + " must not be blank");
      if (arg == "--log") {
        if (haveLog) return bad("--log given twice");
        haveLog = true;
        command.logFile = value;
        continue;
      }
      // Alone means one argument for --make-program-folder=DIR and two for --make-program-folder
      // DIR, so not even --log may go with it.
      if (args.size() != (inlineValue ? 1u : 2u)) return bad(arg + " goes alone");
      command.mode = Qlstep1Command::Mode::kMakeProgramFolder;
      command.programFolder = value;
      return command;
    }
    if (arg == "--client-id" || arg == "--expect-name") {
      if (!inlineValue) {
        if (i + 1 >= args.size()) return bad(arg + " needs a value");
        value = args[++i];
      }
      // A reference, so that setting it below marks the right one of the two flags.
      bool& seen = arg == "--client-id" ? haveId : haveName;
      if (seen) return bad(arg + " given twice");
      seen = true;
      if (arg == "--client-id") {
        if (const std::string why = ClientIdArgumentProblem(value); !why.empty()) return bad(why);
        // The ID is stored without surrounding blanks, while the expected name below is stored as
        // given.
        command.policy.clientId = Trim(value);
      } else {
        if (IsBlank(value)) return bad("--expect-name must not be blank");
        command.policy.expectName = value;
      }
      continue;
    }
    // Quotes args[i] and not arg, which has lost its value by now: --help=x is reported in full.
    return bad("unknown argument " + args[i]);
  }
  // --log is not in this list because the window's run takes it too.
  if (!unattended && (haveId || haveName || command.policy.alreadySetUpOk))
    return bad("--client-id, --expect-name and --already-set-up-ok go with --unattended");
  if (unattended && !haveId) return bad("--unattended needs --client-id");
  if (unattended) command.mode = Qlstep1Command::Mode::kUnattended;
  // With no arguments, or only --log, the mode is still the kWindow it began with.
  return command;
}

// Repeats by hand what other code decides: the exit codes are the values of UnattendedExit, and "3
// times, 3 s apart" is the default retries and retryPause of UnattendedPolicy. A change to either
// must be made here as well.
std::string Qlstep1Usage() {
  return "Usage:\n"
         "  qlstep1 [--log FILE]\n"
         "      Opens the setup wizard's window.\n"
         "  qlstep1 --unattended --client-id ID [--expect-name NAME] [--log FILE]\n"
         "          [--already-set-up-ok]\n"
         "      Runs the whole wizard without a window: the start-up checks, the lookup of\n"
         "      client ID on the update server, the confirmation, the setup run and the\n"
         "      report to the server. The account is confirmed when its name is NAME\n"
         "      (letter case and surrounding blanks aside) or, without --expect-name,\n"
         "      accepted as it is. A failed exchange with the update server is retried 3\n"
         "      times, 3 s apart. Each step and each message goes to stderr, and the last\n"
         "      line names the run log. With --already-set-up-ok, a workstation that is\n"
         "      already set up ends with 0 instead of 3.\n"
         "      --log FILE writes the run log to FILE instead of the temporary folder (TEMP).\n"
         "  qlstep1 --make-program-folder DIR\n"
         "      Makes DIR a program folder of the wizard: copies of the installed programs\n"
         "      and sample settings, readable and writable by this user only. The wizard\n"
         "      keeps its settings, lock and records beside its program, so it runs from\n"
         "      such a folder, never from the folder the package installed.\n"
         "  qlstep1 --configure [KEY=VALUE ...] [--ftp-password-stdin]\n"
         "      Sets the settings beside the program, as the installer does: KEY is\n"
         "      UpdateServerUrl, ManifestKey or ManifestKey2 ([Service] of QLSTEP1.INI), or\n"
         "      FTPServer or FTPPortNo (kovftp.ini); an empty VALUE changes nothing. A value\n"
         "      that is not what its key takes changes nothing at all (exit code 2). With\n"
         "      --ftp-password-stdin, the first line of standard input is the FTP password\n"
         "      (FtpPassword), which is never taken from the command line. A settings file\n"
         "      that is missing is first made from the sample settings; every other line of\n"
         "      the files stays as it is.\n"
         "  qlstep1 --help | --version\n"
         "Exit codes of an unattended run:\n"
         "   0  set up\n"
         "   1  an unexpected error\n"
         "   2  a bad command line\n"
         "   3  already set up on this workstation\n"
         "   4  the update service is not available\n"
         "   5  the client ID is invalid (the update server does not know it)\n"
         "   6  the account's name is not the expected one; nothing was changed\n"
         "   7  required files are missing or out of date (start-up check)\n"
         "   8  another copy of the wizard is running\n"
         "   9  could not reach the update server\n"
         "  10  the setup run failed; the product was left as it was\n"
         "  11  the update server reported a problem, or sent a reply that cannot be used\n"
         "  12  an earlier run that did not end could not be taken back\n"
         "  13  stopped by a termination signal before the setup run\n"
         "  14  the setup cannot start: the checks before it found problems; nothing was changed\n"
         "  15  the wizard runs from a folder it must not or cannot write (see\n"
         "      --make-program-folder); nothing was changed\n";
}

// Versions 1, 2 and 3 give "qlstep1 1.2.3" and a line end.
std::string Qlstep1Version() {
  return "qlstep1 " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRevision) + "\n";
}

}  // namespace ql
