/*
 * Checks an administrator's settings and writes them to the files beside the program. One table
 * ties each key to its section, its file and the kind of value it takes, and both the check and
 * the write look keys up there. The check answers with a text, empty when the value will do. The
 * write throws instead and does not judge the values again, so the checks have to run first. It
 * copies missing files from the samples, sets the values, then the password, and on an error
 * deletes the files it copied.
 */
#include "setup/workstation_settings.h"

#include <cctype>
#include <exception>

#include "formats/ini_files.h"
#include "formats/kovftp_ini.h"
#include "formats/signing.h"
#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "run/run_files.h"
#include "setup/kovftp_settings.h"
#include "setup/program_folder.h"

namespace ql {

namespace {

enum class Kind { kUrl, kManifestKey, kHost, kPort };
enum class Target { kProgramSettings, kFtpSettings };

// A row makes its key both checkable and writable. A new Kind also needs its case in
// SettingValueProblem: without one the reason stays empty and every value without control
// characters is taken.
struct Known {
  const char* key;
  const char* section;
  Target file;
  Kind kind;
};

// The keys an administrator's tools set. The FTP password is not among them: it never comes
// on a command line, where logs and process lists would keep it.
const Known kKnown[] = {
    {"UpdateServerUrl", "Service", Target::kProgramSettings, Kind::kUrl},
    {"ManifestKey", "Service", Target::kProgramSettings, Kind::kManifestKey},
    {"ManifestKey2", "Service", Target::kProgramSettings, Kind::kManifestKey},
    {kovftp_ini::kServer, kFtpSection, Target::kFtpSettings, Kind::kHost},
    {kovftp_ini::kPortNo, kFtpSection, Target::kFtpSettings, Kind::kPort},
};

// Both sides are upper-cased, so "ftpportno" finds FTPPortNo. The pointer leads into the static
// table and stays valid for the whole run; nullptr means an unknown key.
const Known* Find(const std::string& name) {
  for (const Known& known : kKnown) {
    if (UCase(name) == UCase(known.key)) return &known;
  }
  return nullptr;
}

bool StartsWithNoCase(const std::string& text, const std::string& start) {
  return text.size() >= start.size() && UCase(text.substr(0, start.size())) == UCase(start);
}

// Returns only the end of a sentence; SettingValueProblem puts the key and the value in front of
// it.
std::string UrlProblem(const std::string& value) {
  std::string rest;
  for (const char* scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(value, scheme)) rest = value.substr(std::string(scheme).size());
  }
  if (rest.empty()) return "is not an http:// or https:// address";
  if (std::string("/:?#@").find(rest.front()) != std::string::npos) return "names no host";
  for (const char c : value) {
    if (c == ' ' || c == '"' || c == '\\') return "has a blank, a quote or a backslash in it";
  }
  return "";
}

std::string HostProblem(const std::string& value) {
  // Names and IPv4 addresses, and IPv6 addresses with or without their brackets.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are refused before isalnum sees them, so the locale cannot let accented
    // letters through.
    if (u >= 0x80 || !(std::isalnum(u) || std::string(".-_:[]").find(c) != std::string::npos)) {
      return "is not a host name or address";
    }
  }
  return "";
}

std::string PortProblem(const std::string& value) {
  // Five digits give at most 99999, so stol below cannot overflow. Leading zeros count too:
  // "000021" is refused for its length.
  if (value.size() > 5) return "is not a port number from 1 to 65535";
  for (const char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "is not a port number from 1 to 65535";
  }
  // stol throws on an empty text; SettingValueProblem has returned for an empty value before it
  // gets here.
  const long port = std::stol(value);
  if (port < 1 || port > 65535) return "is not a port number from 1 to 65535";
  return "";
}

// The settings file a key goes to, beside the program.
std::string FileOf(const RunFiles& files, Target target) {
  return target == Target::kProgramSettings ? files.programSettings : files.ftpSettings;
}

// The first folder that holds the sample wins, so the order of SampleFolders decides. When none
// does, the error lists each folder tried.
std::string SampleFolderOf(const AppInfo& app, const std::string& name) {
  const std::string sep(1, fs::kPathSep);
  for (const std::string& folder : SampleFolders(app)) {
    if (fs::PathExists(folder + sep + name)) return folder;
  }
  std::string looked;
  for (const std::string& folder : SampleFolders(app)) looked += "\n    " + folder;
  throw AppError(0, "no sample " + name + " was found beside the program; looked in:" + looked);
}

}  // namespace

std::string ConfigurableSettingKey(const std::string& name) {
  const Known* known = Find(name);
  return known ? known->key : "";
}

// The order matters: empty values leave before the checks by kind, which expect at least one
// character, and control characters are refused before any message repeats the value.
std::string SettingValueProblem(const std::string& key, const std::string& value) {
  const Known* known = Find(key);
  if (!known) return key + " is not a setting that can be given this way";
  if (value.empty()) return "";
  // The value is not repeated when it could break the line that says so.
  if (HasControlCharacters(value))
    return std::string(known->key) + " has a control character in it";
  std::string why;
  switch (known->kind) {
    case Kind::kUrl:
      why = UrlProblem(value);
      break;
    case Kind::kManifestKey: {
      // Text that does not decode and a key of the wrong length get the same message; a key of 31
      // bytes is valid Base64 and still refused.
      const std::optional<std::string> raw = Base64Decode(value);
      if (!raw || raw->size() != kEd25519PublicKeyBytes) {
        why = "is not a manifest key (the Base64 of a " + std::to_string(kEd25519PublicKeyBytes) +
              "-byte Ed25519 public key)";
      }
      break;
    }
    case Kind::kHost:
      why = HostProblem(value);
      break;
    case Kind::kPort:
      why = PortProblem(value);
      break;
  }
  return why.empty() ? "" : std::string(known->key) + " " + QuotedIfBlank(value) + " " + why;
}

std::string FtpPasswordProblem(const std::string& password) {
  if (password.empty()) return "the FTP password is empty";
  if (HasControlCharacters(password)) return "the FTP password has a control character in it";
  // The settings file's reader gives back at most 254 characters, without surrounding blanks
  // and without one pair of outer quotes: such a password would not be the one written.
  if (password.size() > 254) return "the FTP password is longer than 254 characters";
  if (password.front() == ' ' || password.back() == ' ') {
    return "the FTP password starts or ends with a blank";
  }
  // The length test keeps a password that is one lone quote from counting as a pair. Different
  // quotes at the two ends are no pair either.
  if (password.size() >= 2 && (password.front() == '"' || password.front() == '\'') &&
      password.back() == password.front()) {
    return "the FTP password is enclosed in quotes";
  }
  return "";
}

std::vector<std::string> ConfigureWorkstation(const AppInfo& app,
                                              const std::vector<SettingValue>& values,
                                              const std::optional<std::string>& ftpPassword) {
  const RunFiles files = RunFilesOf(app);
  std::vector<std::string> said;
  // Only files copied by this call go in here, so the clean-up below cannot delete a file the
  // workstation already had.
  std::vector<std::string> made;
  try {
    // The settings the wizard needs beside itself, from the samples, when a file is not
    // there yet; a file that is there is the workstation's and stays.
    for (const std::string& path : {files.programSettings, files.requiredList, files.ftpSettings}) {
      if (fs::PathExists(path)) continue;
      const std::string name = fs::BaseName(path);
      const std::string sample = SampleFolderOf(app, name) + fs::kPathSep + name;
      fs::CopyFile(sample, path);
      // Noted right after the copy, so that a failure in the next two calls still gets the file
      // removed.
      made.push_back(path);
      fs::KeepFromOthers(path);
      // The copy's bytes reach the disk before its name does (the folder's flush below).
      fs::SyncFile(path);
      said.push_back("made " + path + " from " + sample);
    }
    if (!made.empty()) fs::SyncDirectory(app.folder);

    for (const SettingValue& setting : values) {
      // An empty value leaves the existing line alone; it does not clear it.
      if (setting.value.empty()) continue;
      const Known* known = Find(setting.key);
      if (!known) throw AppError(0, setting.key + " is not a setting that can be given this way");
      const std::string file = FileOf(files, known->file);
      // A false result is turned into an exception, so that a failed write also reaches the
      // clean-up below. The table's spelling of the key is written, not the caller's.
      if (!WriteIniString(file, known->section, known->key, setting.value)) {
        throw AppError(
            0, "cannot write [" + std::string(known->section) + "] " + known->key + " in " + file);
      }
      said.push_back("set [" + std::string(known->section) + "] " + known->key + "=" +
                     setting.value + " in " + file);
    }
    if (ftpPassword) {
      // Done before the password is written, and also for a file that was there already, which the
      // copying loop above skipped.
      fs::KeepFromOthers(files.programSettings);
      if (!WriteIniString(files.programSettings, "Service", "FtpPassword", *ftpPassword)) {
        throw AppError(0, "cannot write [Service] FtpPassword in " + files.programSettings);
      }
      // Unlike the lines for the other settings, this one leaves the value out.
      said.push_back("set [Service] FtpPassword in " + files.programSettings);
    }
  } catch (const std::exception&) {
    // Values already written to a file that existed before this call stay written; only the new
    // files go.
    for (const std::string& path : made) {
      // A file that cannot be deleted must neither stop the others from being deleted nor replace
      // the error that is rethrown below.
      try {
        fs::DeleteFile(path);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  return said;
}

}  // namespace ql
