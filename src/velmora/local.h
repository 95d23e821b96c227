// The session of a local run: a private working folder that the in-process
// backend uses as the user's folder, with uploads, downloads and checksums
// done by plain file operations.
#pragma once
#include <string>
#include <vector>

#include "velmora/session.h"

namespace tessaro::velmora {

// CRC-32 (zlib) of a file's bytes as 8 lowercase hex digits; "00000000" for
// a file that cannot be read (and for an empty one). Never throws.
std::string file_crc32(const std::string& fname);

class LocalMeter : public MeterSession {
 public:
  // Makes a private working folder (mode 0700, unpredictable name starting
  // with "local" and the process id) inside tempdir.
  LocalMeter(const std::string& tempdir, const std::string& token);

  bool login(const std::optional<std::string>& = {}, const std::optional<std::string>& = {},
             bool = false) override {
    return true;
  }
  bool change_passwd() override;  // throws ConnectionError
  bool terminate() override;      // throws ConnectionError
  void download(const std::string& remotefname, const std::string& localfname = "") override;
  std::string remote_crc32(const std::string& remotefname) override;
  bool exists(const std::string& fname, const std::string& dirname = "") override;
  bool upload(const std::string& fname, const std::string& dirname = "") override;
  void prepareTemplates() override;
  void finishTemplates() override;
  int getRPCport() override { return -1; }
  int getPort() override { return -1; }
  std::string getActualServer() override { return "localhost"; }
  std::string getToken() override { return token_; }
  bool wipe() override;

  const std::string& workingdir() const { return workingdir_; }
  const std::string& templatedir() const { return templatedir_; }

 private:
  std::string workingdir_, templatedir_, cwd_, token_;
};

// Installer names of the backend's run-time libraries that a local run
// cannot load, in the order "numpy", "torch", "scikit-learn". The numeric
// arrays and the classical learners are linked into the program; the
// tensor library is the network plug-in, which is really opened here, so a
// plug-in that is present but fails to load counts as missing. Opening it
// costs a second or more, so only a run that trains a network (`network`)
// has it checked. Whether the python3 that runs the predictors has numpy is
// not asked here.
std::vector<std::string> checkLibraries(bool network);
// Whether python3 has its package installer.
bool hasPIP();

}  // namespace tessaro::velmora
