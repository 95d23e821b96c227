// Bringing inputs into the current folder: HTTP(S) downloads (certificates
// verified, no other schemes) and gzip unpacking. Both write the table
// through support::fs::OutputFile, so a failure leaves the name as it was.
#pragma once
#include <string>

namespace tessaro::kiv::fetch {

// The local name for a URL: the file name the server offers (reduced to its
// last path component; refused when empty, "." or "..") or else the URL's
// last segment. Throws std::runtime_error("URL cannot be opened: " + url)
// when the HEAD request fails.
std::string local_name(const std::string& url);

// The name a URL gives its download when the server offers none: its text
// after the last "/" (query included); "" when that is no file name.
std::string url_name(const std::string& url);

// Downloads the whole resource into `fname` (replacing it). Throws
// std::runtime_error with the transfer's reason.
void download(const std::string& url, const std::string& fname);

// The unpacked name of a ".gz" file: its name without the last dot part,
// in the current folder.
std::string unpacked_name(const std::string& filename);
// Unpacks a gzip file into `newfilename`; a file that is not gzip fails,
// and so, at once, does anything but a regular file.
void gunzip(const std::string& filename, const std::string& newfilename);

}  // namespace tessaro::kiv::fetch
