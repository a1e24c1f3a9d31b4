// qlupdate-server: the update web server the setup wizard talks to, and the operator's
// commands for its database.

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "formats/credentials.h"
#include "formats/text.h"
#include "formats/update_check.h"
#include "reference_server/account_store.h"
#include "reference_server/forwarded_for.h"
#include "reference_server/http_server.h"
#include "reference_server/manifest_signing.h"
#include "reference_server/postgres_store.h"
#include "reference_server/update_requests.h"
#include "version.h"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ql::reference_server {
namespace {

// Opens the messages on stderr and the --version line.
constexpr const char* kProgram = "qlupdate-server";

// Goes to stdout for --help, and to stderr with exit code 2 when the command line is wrong or
// empty. The defaults and ranges in it are typed by hand, so a change to a ParseNumber call or an
// option set in Run has to be made here as well.
constexpr const char* kUsage =
    "Usage:\n"
    "  qlupdate-server serve STORE [--address A] [--port P] [--threads N]\n"
    "      [--max-connections-per-address M] [--trusted-proxy ADDR[,ADDR...]]\n"
    "      Serves GET /scripts/qlwebupdater.EXE on A (default 127.0.0.1) and port P\n"
    "      (default 0: a free one). Prints \"LISTENING A:PORT\" once it listens and serves\n"
    "      until SIGTERM or SIGINT. Serves up to N connections at a time (default 64), up\n"
    "      to M of them from one client address (default 8, below N); a further one from\n"
    "      that address is closed at once. A client that has not sent its whole request\n"
    "      within 5 s is dropped. While the database cannot be reached, requests get 503\n"
    "      and the server connects again for the next one. Behind a proxy named by\n"
    "      --trusted-proxy (a TLS proxy, a load balancer), the client is the one its\n"
    "      X-Forwarded-For names, for the recorded installations and for the limit M,\n"
    "      which then counts that client's requests in progress (past it: 503); the\n"
    "      header of any other peer is ignored. A request with more than 100 header\n"
    "      lines, more than 16 KiB of them or a header line of 8,000 bytes or more gets\n"
    "      431; one whose body's end is not clear gets 400; the connection then ends.\n"
    "  qlupdate-server init STORE\n"
    "      Makes the store (or brings its tables to this version) without serving.\n"
    "  qlupdate-server add-account STORE --id ID --name N [--address A] [--city C]\n"
    "      [--state S] [--zip Z] [--phone P]\n"
    "      The id as the wizard sends it: 1 to 32 printable ASCII characters, no lower-case\n"
    "      letters, no \";\", no blank at either end.\n"
    "  qlupdate-server remove-account STORE --id ID\n"
    "      Its installations stay on record.\n"
    "  qlupdate-server list-accounts STORE\n"
    "      One line per account: id, name, address, city, state, zip, phone, next counter.\n"
    "  qlupdate-server list-installations STORE [--id ID]\n"
    "      One line per installation: received (UTC), id, folder, counter, path, remote\n"
    "      address.\n"
    "  qlupdate-server set-available STORE true|false\n"
    "      While false every reply carries <AVAILABLE>FALSE</AVAILABLE> and reported\n"
    "      installations are not recorded. Takes effect on the next request.\n"
    "  qlupdate-server show-available STORE\n"
    "      Prints true or false.\n"
    "  qlupdate-server keygen --out FILE\n"
    "      Makes a new Ed25519 key for signing manifests. Writes its private half to\n"
    "      FILE, which must not exist and is created readable and writable by its owner\n"
    "      only: one line \"QLSTEP1-ED25519-SEED \" and the Base64 of the key's 32-byte\n"
    "      seed (RFC 8032's private key), ended by LF (CR LF is read too). Prints the\n"
    "      public half in Base64, the value of ManifestKey in section [Service] of the\n"
    "      wizard's QLSTEP1.INI.\n"
    "  qlupdate-server pubkey --key FILE\n"
    "      Prints the public half of the key in FILE, as keygen did.\n"
    "  qlupdate-server sign-manifest --key FILE --dir FOLDER [--expires-days N] [NAME...]\n"
    "      Writes FOLDER/QLSTEP1.MANIFEST, signed with the private key in FILE: the size\n"
    "      and SHA-256 digest of the update's seven files in FOLDER, or of the files NAME...\n"
    "      of FOLDER, sorted by name, valid for N days (default 30, at most 3650). Without\n"
    "      names a folder that holds any other file is refused. Folders, links and names\n"
    "      starting with QLSTEP1.MANIFEST are left out. Prints one line per file (name,\n"
    "      size, digest) and then where the manifest went and until when it is valid.\n"
    "  qlupdate-server verify-manifest --dir FOLDER --key-public KEY[,KEY...]\n"
    "      Checks FOLDER as the wizard checks its downloads: QLSTEP1.MANIFEST well formed,\n"
    "      signed by one of the public keys (Base64, as ManifestKey), not expired, and the\n"
    "      update's seven files there with the sizes and digests it gives. Exit code 0\n"
    "      when all is well, 1 with one line per fault otherwise.\n"
    "  qlupdate-server --help | --version\n"
    "STORE is --db FILE (an SQLite file) or --database postgresql://USER@HOST:PORT/DB\n"
    "(the password from PGPASSFILE or ~/.pgpass, never in the address). Only serve and\n"
    "init make a store that does not exist; every other command refuses a missing one.\n"
    "Listings separate fields by tabs; control characters in a field show as %XX.\n";

// 1 means the command was understood but failed, or verify-manifest found faults; 2 means the
// command line itself was wrong. Scripts can tell the two apart.
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

// Thrown for a wrong command line: main prints the message, then the whole usage text, and exits
// with 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when a well-formed command cannot be carried out. main has no clause of its own for it:
// it lands in the std::exception one, which prints the message without the usage text and exits
// with 1.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "--name value" options and plain arguments of one subcommand.
class Arguments {
 public:
  // Splits the words after the command. With --db known, "--db a.db true" gives the option --db
  // with value a.db and the plain argument true. An option's value is always the next word, even
  // one starting with "--"; the form --db=a.db is looked up whole and so refused as unknown.
  Arguments(const std::string& command, const std::vector<std::string>& args,
            const std::set<std::string>& knownOptions)
      : command_(command) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // rfind with start position 0 can match only at the very beginning, so this is a prefix
      // test. A word with a single dash counts as a plain argument.
      if (arg.rfind("--", 0) != 0) {
        positional_.push_back(arg);
        continue;
      }
      if (knownOptions.count(arg) == 0) throw UsageError(command + ": unknown option " + arg);
      // Has to come before args[i + 1] is read below, which would be past the end when the option
      // is the last word.
      if (i + 1 >= args.size()) throw UsageError(command + ": " + arg + " needs a value");
      // Which of two values was meant cannot be told; the last one is not taken silently.
      if (!options_.emplace(arg, args[i + 1]).second) {
        throw UsageError(command + ": " + arg + " is given twice");
      }
      // Steps over the value just taken, so that it is not read again as an option or a plain
      // argument.
      ++i;
    }
  }

  // An option given with an empty value counts as given; only a missing one throws.
  [[nodiscard]] std::string Required(const std::string& option) const {
    auto it = options_.find(option);
    if (it == options_.end()) throw UsageError(command_ + " needs " + option);
    return it->second;
  }

  // Keeps "not given" (nullopt) apart from "given as an empty string"; callers add their default
  // with value_or.
  [[nodiscard]] std::optional<std::string> Optional(const std::string& option) const {
    auto it = options_.find(option);
    if (it == options_.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] const std::vector<std::string>& positional() const { return positional_; }

  // The text in what completes the sentence "COMMAND takes ...". Commands call this before they
  // open a store, so a stray word stops them before anything is changed.
  void ExpectPositional(std::size_t count, const char* what) const {
    if (positional_.size() != count) throw UsageError(command_ + " takes " + what);
  }

 private:
  // Kept only for the messages of the methods above.
  std::string command_;
  // Keyed by the option with its dashes, as in "--db"; the lookups must spell it the same way.
  std::map<std::string, std::string> options_;
  std::vector<std::string> positional_;
};

// Tabs and line breaks in a field would break the listing's lines and columns.
std::string ListingField(std::string_view field) {
  std::string out;
  for (char c : field) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "below 0x20" test;
    // the cast keeps UTF-8 text from being escaped.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Room for the percent sign, two hex digits and the closing zero byte.
      char hex[4];
      // A tab becomes %09 and a line feed %0A. A percent sign already in the field passes
      // unchanged.
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Takes views, so the strings behind them must live until the call returns; temporaries made in
// the argument list do. The line is put together first and written in one piece.
void PrintRow(const std::vector<std::string_view>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.push_back('\t');
    line += ListingField(fields[i]);
  }
  line.push_back('\n');
  std::cout << line;
}

// "a,b,c" as its pieces; empty pieces are left out.
std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // For "a,,b" the pieces found are "a", an empty one that is dropped, and "b". The last piece
  // moves start to size + 1, which ends the loop; an empty text goes round once and gives an empty
  // list.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The whole of a file that is known to be small; a larger one is refused unread.
std::string ReadSmallFile(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeError("cannot read " + path + ": " + std::strerror(errno));
  // One byte more than allowed is asked for: if that byte arrives the file is too large, and no
  // more of it has to be read to know so.
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's eof and fail bits, which is the normal case
  // here; only the bad bit means a read error.
  if (in.bad()) throw RuntimeError("cannot read " + path + ": " + std::strerror(errno));
  // gcount is what really arrived; the rest of the buffer is still zero bytes and must go.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) throw RuntimeError(path + " is larger than a manifest can be");
  return text;
}

// The store an operator's command names: --db FILE or --database URL, exactly one.
StoreLocation StoreOf(const std::string& command, const Arguments& args) {
  // Neither option is marked as required in the parser, since each may stand in for the other; the
  // rule "exactly one" is kept here.
  const std::optional<std::string> file = args.Optional("--db");
  const std::optional<std::string> url = args.Optional("--database");
  if (file && url) throw UsageError(command + ": give --db FILE or --database URL, not both");
  if (url) {
    // Checked here so that a file name given to the wrong option is reported as a usage error
    // before any attempt to connect.
    if (!IsPostgresUrl(*url)) {
      throw UsageError(command + ": --database takes a postgresql:// address, not " + *url);
    }
    return {StoreLocation::Kind::kPostgres, *url};
  }
  if (!file) throw UsageError(command + " needs --db FILE or --database URL");
  return {StoreLocation::Kind::kSqlite, *file};
}

// For the commands that must not make a store by accident: a mistyped file name is to give an
// error, not a new empty database. Only init and serve pass kCreate instead.
std::unique_ptr<AccountStore> OpenExisting(const std::string& command, const Arguments& args) {
  return OpenStore(StoreOf(command, args), OpenMode::kExisting);
}

// Opening with kCreate is the whole work; the store object is dropped at once.
int Init(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  (void)OpenStore(StoreOf("init", args), OpenMode::kCreate);
  return 0;
}

int AddAccount(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  // Settled first, so that a wrong store option is reported ahead of problems with the account;
  // the store itself is opened only after the account has passed its checks.
  const StoreLocation location = StoreOf("add-account", args);
  Account account;
  account.id = args.Required("--id");
  account.name = args.Required("--name");
  // A field that was not given is stored as an empty string, the same as one given empty.
  account.address = args.Optional("--address").value_or("");
  account.city = args.Optional("--city").value_or("");
  account.state = args.Optional("--state").value_or("");
  account.zip = args.Optional("--zip").value_or("");
  account.phone = args.Optional("--phone").value_or("");
  // What could not be sent in a reply, or never be asked for, is refused here, before it
  // is stored.
  std::string problem = ClientIdProblem(account.id);
  // Asked only when the id is in order, so the message names one problem, the id's first.
  if (problem.empty()) problem = AccountProblem(account);
  if (!problem.empty()) throw UsageError("add-account: " + problem);
  // False means the id is taken; the operator gets an error instead of a silent success.
  if (!OpenStore(location, OpenMode::kExisting)->AddAccount(account)) {
    throw RuntimeError("an account with id " + account.id + " exists already");
  }
  return 0;
}

// The id is not checked for its form here: one that was never valid simply matches no account.
int RemoveAccount(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  const std::string id = args.Required("--id");
  if (!OpenExisting("remove-account", args)->RemoveAccount(id)) {
    // The unchecked id may hold control characters, which ListingField turns into %XX before they
    // reach the terminal.
    throw RuntimeError("there is no account with id " + ListingField(id));
  }
  return 0;
}

int ListAccounts(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  for (const AccountSummary& s : OpenExisting("list-accounts", args)->ListAccounts()) {
    const Account& a = s.account;
    std::string counter = std::to_string(s.nextCounter);
    // The order of the columns is the one the usage text promises; scripts that split at tabs
    // depend on it.
    PrintRow({a.id, a.name, a.address, a.city, a.state, a.zip, a.phone, counter});
  }
  return 0;
}

int ListInstallations(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  auto store = OpenExisting("list-installations", args);
  // Without --id this passes nullopt, which asks for the installations of all ids; with it, for
  // those of one id.
  for (const Installation& i : store->ListInstallations(args.Optional("--id"))) {
    PrintRow({i.receivedUtc, i.clientId, i.folder, i.counter, i.path, i.remoteAddress});
  }
  return 0;
}

int SetAvailable(const Arguments& args) {
  args.ExpectPositional(1, "one argument: true or false");
  const std::string& value = args.positional()[0];
  // Only these two exact words are taken; "TRUE" or "1" is refused. The test comes before the
  // store is opened, so a typing error leaves the setting as it was.
  if (value != "true" && value != "false") {
    throw UsageError("set-available takes true or false, not " + value);
  }
  OpenExisting("set-available", args)->SetAvailable(value == "true");
  return 0;
}

int ShowAvailable(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  std::cout << (OpenExisting("show-available", args)->Available() ? "true" : "false") << "\n";
  return 0;
}

// Reads a whole decimal number between lowest and highest, both allowed. The option's name is used
// only in the message, which repeats the range, so the caller's bounds are the single place to
// change it.
int ParseNumber(const std::string& command, const std::string& option, const std::string& text,
                int lowest, int highest) {
  // Starts out of range, since from_chars leaves the value alone when it finds no number.
  int value = lowest - 1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three ways to fail: no number or one too big for int (ec), something after the number (end),
  // or out of range. "80x" parses as 80 but stops at the x, so it is refused; so are an empty text
  // and a leading blank or plus sign, which from_chars does not skip.
  if (ec != std::errc() || end != text.data() + text.size() || value < lowest || value > highest) {
    throw UsageError(command + ": " + option + " takes a number from " + std::to_string(lowest) +
                     " to " + std::to_string(highest) + ", not " + text);
  }
  return value;
}

int Keygen(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  const std::string out = args.Required("--out");
  // The key file is complete on disk before anything is printed. When writing fails this throws,
  // so no public key is shown whose private half was not saved.
  Ed25519Keys keys = CreateKeyFile(out);
  // stdout carries the key alone, so that a script can capture it; the explanation goes to stderr.
  std::cout << Base64Encode(keys.publicKey) << std::endl;
  std::cerr << kProgram << ": wrote a new private key to " << out
            << "; keep it secret. The public key printed on stdout is the value of ManifestKey in "
               "section [Service] of QLSTEP1.INI.\n";
  return 0;
}

int PublicKey(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  const std::string seed = ReadKeyFile(args.Required("--key"));
  // The public half is not stored in the key file but computed from the seed each time, so the two
  // cannot disagree.
  std::cout << Base64Encode(Ed25519KeysFromSeed(seed).publicKey) << std::endl;
  return 0;
}

// Plain arguments are file names here, so there is no ExpectPositional; an empty list makes
// SignFolder take the update's own files.
int SignManifest(const Arguments& args) {
  const std::string keyFile = args.Required("--key");
  // Slashes at the end are cut off below, so "/srv/update/" gives "/srv/update/QLSTEP1.MANIFEST"
  // without a double slash. The root "/" keeps its single one.
  std::string folder = args.Required("--dir");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const int days = ParseNumber("sign-manifest", "--expires-days",
                               args.Optional("--expires-days").value_or("30"), 1, 3650);
  // Read before the folder is looked at, so a bad key file ends the command before an existing
  // manifest can be replaced.
  const std::string seed = ReadKeyFile(keyFile);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The lifetime is turned into a moment in seconds: 30 days add 30 * 86400 = 2,592,000 to now.
  // The multiplication is done in 64 bits, like the clock value it is added to.
  const SignedFolder done =
      SignFolder(folder, seed, now + std::int64_t{days} * 86400, args.positional());
  // Notes and warnings go to stderr, so that stdout holds only the file rows and the closing line.
  for (const std::string& skipped : done.skipped) {
    std::cerr << kProgram << ": left out " << skipped << "\n";
  }
  // Only a warning: the manifest has been written by now and the exit code stays 0, since the
  // operator may have named a part of the files on purpose.
  for (const std::string& missing : done.missing) {
    std::cerr << kProgram << ": warning: the manifest does not list " << missing
              << ", and the wizard refuses a manifest without every file of the update\n";
  }
  for (const ManifestFile& file : done.files) {
    // The string made by to_string lives until PrintRow returns, so the view of it stays valid.
    PrintRow({file.name, std::to_string(file.size), file.sha256});
  }
  std::cout << "signed " << done.files.size() << " files into " << done.manifestPath
            << ", valid until " << done.expires << std::endl;
  return 0;
}

int VerifyManifest(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  std::string folder = args.Required("--dir");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Maps a label for messages to the key text. The running number keeps the labels apart, so a key
  // given twice still makes two entries, and an error can say which one it means, such as
  // "--key-public 2 (...)".
  std::map<std::string, std::string> named;
  int number = 0;
  for (const std::string& key : CommaList(args.Required("--key-public"))) {
    named["--key-public " + std::to_string(++number) + " (" + key + ")"] = key;
  }
  std::string error;
  const std::optional<std::vector<std::string>> keys = DecodeManifestKeys(named, error);
  // No value means a key could not be decoded, and error says why. An empty list comes from a
  // value such as "," whose pieces are all empty; without any key there would be nothing to check
  // the signature against.
  if (!keys || keys->empty()) {
    throw UsageError("verify-manifest: " + (keys ? "--key-public names no key" : error));
  }
  const std::string manifestPath = folder + "/" + kManifestName;
  // A manifest that is missing or too large throws here and ends the command: without its text
  // there is nothing to compare the files with.
  const std::string text = ReadSmallFile(manifestPath, kManifestMaxSize);
  // The wizard's file system finds a name in any letter case; so does this check.
  std::map<std::string, std::string> byCapitals;
  // With the error code passed, a folder that cannot be opened for listing gives an empty loop
  // instead of an exception; the names are then tried below just as kDownloadList spells them.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // emplace keeps the first entry, so of two names that differ only in letter case the one
    // listed first is used.
    byCapitals.emplace(UCase(name), name);
  }
  std::vector<std::string> problems;
  std::vector<std::string> present;
  std::map<std::string, Digest> arrived;
  for (const char* name : kDownloadList) {
    try {
      // The lookup works because the names in kDownloadList are taken to be in capitals, as UCase
      // makes the keys. A file on disk called "a.exe" is found under "A.EXE" and opened by its
      // real spelling.
      auto found = byCapitals.find(name);
      const ManifestFile file =
          HashFolderFile(folder, found != byCapitals.end() ? found->second : name);
      // Stored under the list's spelling rather than the disk's, so that arrived and present use
      // the same names.
      arrived[name] = Digest{file.size, file.sha256};
      present.emplace_back(name);
    } catch (const std::runtime_error& e) {
      // A file that is missing or unreadable is noted and the loop goes on, so that one run
      // reports all the faults.
      problems.emplace_back(e.what());
    }
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Judges the manifest's text against the keys, the time and the files found; its findings join
  // those already collected from reading the files.
  for (std::string& problem : DownloadProblems(text, *keys, now, present, arrived)) {
    problems.push_back(std::move(problem));
  }
  for (const std::string& problem : problems) std::cerr << kProgram << ": " << problem << "\n";
  // Success is reported only when neither the reading nor the comparison found a fault.
  if (!problems.empty()) return kExitRuntime;
  std::cout << manifestPath << " verifies: the update's " << kDownloadList.size()
            << " files are as it says" << std::endl;
  return 0;
}

// Keeps the rule that one address may hold fewer connections than there are threads, so that a
// single client cannot take up every one of them. The thread count must be settled first, because
// it bounds the other number.
ConnectionLimits ParseLimits(const Arguments& args) {
  ConnectionLimits limits;
  if (auto threads = args.Optional("--threads")) {
    // At least 2, since the limit per address is at least 1 and must stay below the thread count.
    limits.threads = ParseNumber("serve", "--threads", *threads, 2, 1024);
  }
  if (auto perAddress = args.Optional("--max-connections-per-address")) {
    // With --threads 16 this takes 1 to 15; without --threads the default count sets the upper
    // bound.
    limits.perAddress =
        ParseNumber("serve", "--max-connections-per-address", *perAddress, 1, limits.threads - 1);
  } else if (limits.perAddress >= limits.threads) {
    // Reached when only --threads was given and is too small for the default limit: with 8 per
    // address, --threads 8 is refused while --threads 9 is accepted.
    throw UsageError("serve: --threads " + std::to_string(limits.threads) +
                     " needs --max-connections-per-address below it");
  }
  return limits;
}

TrustedProxies TrustedProxiesOf(const Arguments& args) {
  try {
    // Without the option the list is empty, so no peer counts as a proxy and every X-Forwarded-For
    // header is ignored.
    return TrustedProxies(CommaList(args.Optional("--trusted-proxy").value_or("")));
  } catch (const std::invalid_argument& e) {
    // An address that cannot be read is the operator's typing error; turned into a UsageError, it
    // gets the usage text and exit code 2 instead of 1.
    throw UsageError(std::string("serve: --trusted-proxy: ") + e.what());
  }
}

// Only SO_REUSEADDR: a second server on a port in use must fail, not share it.
void SetListenSocketOptions(int sock) {
  int yes = 1;
  // Lets the server start again at once although connections of the previous run still linger in
  // TIME_WAIT on the port.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The library only says that binding failed; redo its steps to learn why.
std::string WhyCannotListen(const std::string& address, int port) {
  addrinfo hints{};
  // Takes IPv4 and IPv6 addresses alike.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // getaddrinfo has error codes of its own, with their own texts; errno would not explain a name
    // that cannot be resolved.
    return gai_strerror(rc);
  }
  // Frees the whole result list on each of the returns below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  int sock = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (sock < 0) return std::strerror(errno);
  SetListenSocketOptions(sock);
  // Stays the answer when the second attempt succeeds, as it can when the port has become free in
  // the meantime.
  std::string reason = "the address cannot be used";
  if (bind(sock, found->ai_addr, found->ai_addrlen) != 0 || listen(sock, 5) != 0) {
    // Read before close below, which may change errno.
    reason = std::strerror(errno);
  }
  close(sock);
  return reason;
}

// The library compresses text bodies for clients that accept it; the wizard's parser
// expects the tags as they are, so bodies go out through a provider of known length,
// which the library sends untouched.
void SetPlainText(httplib::Response& res, std::string text) {
  // The library calls the provider after the handler has returned, when the text parameter is
  // gone. The lambda holds a share of the string, so it lives as long as the response needs it.
  auto body = std::make_shared<const std::string>(std::move(text));
  res.set_content_provider(body->size(), "text/plain",
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // The library may ask for the body in parts, hence the offset. The
                             // result of write is passed on, so that a failed write stops the
                             // sending.
                             return sink.write(body->data() + offset, length);
                           });
}

// Who a request comes from: the peer, or behind a trusted proxy the client it names. A
// client behind a proxy shares the proxy's connections with others, so its limit counts its
// requests in progress instead of its connections.
struct Clients {
  // Decides whether a peer is a trusted proxy, and which client its header names.
  TrustedProxies proxies;
  // Counts by client and is shared by the threads that answer requests; used only for requests
  // that come through a trusted proxy.
  RequestsInProgress forwarded;
};

// A forwarded client's request counted while it is answered.
class ForwardedRequest {
 public:
  // Enter both asks for a place and takes it, so there is no gap between test and count. The
  // caller must look at admitted() before going on.
  ForwardedRequest(Clients& clients, std::string client)
      : clients_(clients),
        client_(std::move(client)),
        admitted_(clients.forwarded.Enter(client_)) {}
  // A copy would call Leave a second time for one Enter and lower the client's count too far.
  ForwardedRequest(const ForwardedRequest&) = delete;
  ForwardedRequest& operator=(const ForwardedRequest&) = delete;
  ~ForwardedRequest() {
    // A refused request was never counted, so it must not be taken off again.
    if (admitted_) clients_.forwarded.Leave(client_);
  }
  [[nodiscard]] bool admitted() const { return admitted_; }

 private:
  // A reference: the Clients object must outlive this one. Serve keeps it until the server has
  // ended.
  Clients& clients_;
  // Must stay declared before admitted_: members are initialized in this order, and admitted_ is
  // computed from it.
  std::string client_;
  bool admitted_;
};

// Answers one GET request and may run on several threads at once. On a failure it sets only the
// status, and for 503 the Retry-After header; the error handler set in Serve adds the text.
void Respond(AccountStore& store, Clients& clients, const httplib::Request& req,
             httplib::Response& res) {
  if (!IsUpdaterPath(req.path)) {
    res.status = 404;  // the error handler gives the text
    return;
  }
  std::vector<std::string> forwardedFor;
  // The header may appear on several lines; each is collected in the order the library holds them,
  // and ClientOf decides what they mean.
  for (auto [it, end] = req.headers.equal_range("X-Forwarded-For"); it != end; ++it) {
    forwardedFor.push_back(it->second);
  }
  const std::string client = clients.proxies.ClientOf(req.remote_addr, forwardedFor);
  // Declared outside the block below so that the request stays counted until Respond returns.
  // Inside it, the count would drop again before the store was asked.
  std::optional<ForwardedRequest> counted;
  // Peers that connect directly are held to the limit by their connections already; only those
  // behind a proxy need their requests counted.
  if (clients.proxies.Contains(req.remote_addr)) {
    counted.emplace(clients, client);
    if (!counted->admitted()) {
      // The client has its full number of requests in progress. Returning here keeps this one from
      // the store and leaves the client's count as it was.
      res.status = 503;
      res.set_header("Retry-After", "5");
      return;
    }
  }
  try {
    // The library splits the query at "&" and "=" and decodes "+"; the wizard's query is
    // neither, so it is read from the target as sent.
    RequestContext context{client, UtcTimestamp(std::chrono::system_clock::now())};
    // The timestamp and client go along in context for the installation record. SetPlainText runs
    // only once HandleRequest has returned, so an exception leaves no half-made body behind.
    SetPlainText(res, HandleRequest(QueryOfTarget(req.target), store, context));
  } catch (const StoreUnavailable& e) {
    // The wizard takes any status but 2xx for a failed exchange and offers to try again;
    // by then the store has connected anew, or says so again.
    std::cerr << kProgram << ": " << req.target << ": " << e.what() << std::endl;
    res.status = 503;
    res.set_header("Retry-After", "5");
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << req.target << ": " << e.what() << std::endl;
    // Any other failure ends this request only; the detail goes to the log, while the client sees
    // just the general text.
    res.status = 500;
  }
}

// Runs the server until a signal arrives. The options are all parsed before the store is opened,
// and the store is open before the port is bound, so a server that listens has had its database at
// least once. A normal stop returns 0; losing the listener throws.
int Serve(const Arguments& args) {
  args.ExpectPositional(0, "no plain arguments");
  const StoreLocation location = StoreOf("serve", args);
  const std::string address = args.Optional("--address").value_or("127.0.0.1");
  const int port = ParseNumber("serve", "--port", args.Optional("--port").value_or("0"), 0, 65535);
  ConnectionLimits limits = ParseLimits(args);
  // Declared before the server, as is the store, and so destroyed after it: the server's callbacks
  // hold references to both.
  Clients clients{TrustedProxiesOf(args), RequestsInProgress(limits.perAddress)};
  // A trusted proxy's connections carry many clients: they are not held to one client's
  // limit, which counts each forwarded client's requests instead.
  limits.unlimited = [&clients](const std::string& peer) { return clients.proxies.Contains(peer); };

  // kCreate, so that the first start needs no separate init.
  const std::unique_ptr<AccountStore> store = OpenStore(location, OpenMode::kCreate);

  // Blocked before any thread starts so that only sigwait below sees them; SIGUSR1 is how
  // the listening thread says it stopped on its own.
  sigset_t signals;
  // The set serves twice: it is blocked for this thread and those started later, which inherit the
  // mask, and it is what sigwait waits for.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that hangs up before its reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  HttpServer server(limits);
  // Replaces the library's own choice of socket options for the listening socket.
  server.set_socket_options(SetListenSocketOptions);
  // The pattern matches every path, so unknown paths reach Respond too and get their 404 from
  // there.
  server.Get(".*", [&store, &clients](const httplib::Request& req, httplib::Response& res) {
    Respond(*store, clients, req, res);
  });
  // Every failure, ours or the library's (a malformed request, another method), gets a
  // short text.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The status was set by Respond or by the library; this only picks the text that goes with it.
    switch (res.status) {
      case 404:
        SetPlainText(res, "Not found\n");
        break;
      case 500:
        SetPlainText(res, "Internal server error\n");
        break;
      case 503:
        // One text for both causes of a 503: too many requests from a client, and a database that
        // cannot be reached.
        SetPlainText(res,
                     "The update service is busy or cannot reach its database; try again "
                     "later\n");
        break;
      default:
        SetPlainText(res, "Error " + std::to_string(res.status) + "\n");
    }
  });

  // Returns the port really bound, which matters when port is 0 and the system picks a free one; a
  // negative value means failure.
  int bound = server.Bind(address, port);
  if (bound < 0) {
    throw RuntimeError("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                       WhyCannotListen(address, port));
  }

  // Written by the listening thread and read by this one, hence atomic.
  std::atomic<bool> listenerEnded = false;
  std::thread listener([&] {
    server.listen_after_bind();
    // Set before the signal is sent, so that the loop below ends even if the server stopped before
    // it was ever seen running.
    listenerEnded = true;
    // The signal is blocked in every thread, so it stays pending until sigwait takes it, even when
    // it is sent before sigwait is reached.
    kill(getpid(), SIGUSR1);
  });
  // A stop() before the loop runs would be lost, and the line promises a working server.
  while (!server.is_running() && !listenerEnded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Prints the port that was bound, not the one asked for. endl flushes, so a program reading this
  // through a pipe gets the line at once.
  if (!listenerEnded) std::cout << "LISTENING " << address << ":" << bound << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  // Makes listen_after_bind return, so it has to come before join, which would otherwise wait
  // forever. A thread object destroyed without join would end the whole process.
  server.Shutdown();
  listener.join();
  // SIGUSR1 means that nobody asked for the stop, so the command fails with exit code 1, which a
  // supervisor can act on.
  if (received == SIGUSR1) throw RuntimeError("the server stopped listening on " + address);
  return 0;
}

// Picks the command by its first word and gives each one a parser that knows just its own options,
// so that an option of another command is refused instead of ignored.
int Run(const std::vector<std::string>& argv) {
  // No command at all counts as a wrong command line: the text goes to stderr and the exit code is
  // 2, unlike --help.
  if (argv.empty()) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  const std::string& command = argv[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "--version") {
    std::cout << kProgram << " " << kVersionMajor << "." << kVersionMinor << "." << kVersionRevision
              << "\n";
    return 0;
  }
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  // Every command that uses the store names it with one of these.
  auto withStore = [&](std::set<std::string> options) {
    // Both are allowed here; StoreOf later insists on exactly one of them.
    options.insert({"--db", "--database"});
    return Arguments(command, rest, options);
  };
  if (command == "serve") {
    return Serve(withStore(
        {"--address", "--port", "--threads", "--max-connections-per-address", "--trusted-proxy"}));
  }
  if (command == "init") return Init(withStore({}));
  if (command == "add-account") {
    return AddAccount(
        withStore({"--id", "--name", "--address", "--city", "--state", "--zip", "--phone"}));
  }
  if (command == "remove-account") return RemoveAccount(withStore({"--id"}));
  if (command == "list-accounts") return ListAccounts(withStore({}));
  if (command == "list-installations") return ListInstallations(withStore({"--id"}));
  if (command == "set-available") return SetAvailable(withStore({}));
  if (command == "show-available") return ShowAvailable(withStore({}));
  // The key and manifest commands use no store, so they are parsed without withStore, and --db is
  // an unknown option to them.
  if (command == "keygen") return Keygen(Arguments(command, rest, {"--out"}));
  if (command == "pubkey") return PublicKey(Arguments(command, rest, {"--key"}));
  if (command == "sign-manifest") {
    return SignManifest(Arguments(command, rest, {"--key", "--dir", "--expires-days"}));
  }
  if (command == "verify-manifest") {
    return VerifyManifest(Arguments(command, rest, {"--dir", "--key-public"}));
  }
  throw UsageError("unknown command " + command);
}

}  // namespace
}  // namespace ql::reference_server

int main(int argc, char** argv) {
  using namespace ql::reference_server;
  try {
    // Leaves out the program's own name, so that element 0 is the command.
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    // Messages may repeat what was typed, as StoreOf does with an address it does not accept, so
    // they pass through HideCredentials too.
    std::cerr << kProgram << ": " << ql::HideCredentials(e.what()) << "\n" << kUsage;
    return kExitUsage;
  } catch (const std::exception& e) {
    // A store's address may carry a password, which no message repeats.
    std::cerr << kProgram << ": " << ql::HideCredentials(e.what()) << "\n";
    return kExitRuntime;
  }
}
