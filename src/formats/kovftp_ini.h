// The FTP program's settings file: its name beside the program and the keys of a section,
// named once for the wizard, which writes them, and for kovftp, which reads them. A section
// holds one FTP account; a caller names the section on kovftp's command line.
#pragma once

namespace ql::kovftp_ini {

/// The file beside kovftp (and beside the wizard, which runs from the same folder).
inline constexpr const char* kFileName = "kovftp.ini";

// The keys the wizard writes: the server, the account, and how to reach it.
inline constexpr const char* kServer = "FTPServer";
inline constexpr const char* kUser = "FTPUser";
inline constexpr const char* kPassword = "FTPPassword";
inline constexpr const char* kPassive = "FTPPassive";
inline constexpr const char* kBinary = "FTPBinary";
inline constexpr const char* kDestDir = "FTPDestDir";
inline constexpr const char* kProxy = "FTPProxy";
inline constexpr const char* kPortNo = "FTPPortNo";

// The keys an administrator may add: TLS, and the pace below which a transfer is given up.
inline constexpr const char* kCaFile = "FTPCAFile";
inline constexpr const char* kRequireTls = "FTPRequireTLS";
inline constexpr const char* kStallSeconds = "FTPStallSeconds";
inline constexpr const char* kMinRateBytes = "FTPMinRateBytes";
inline constexpr const char* kMinRateSeconds = "FTPMinRateSeconds";

}  // namespace ql::kovftp_ini
