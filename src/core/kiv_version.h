// The version record: which build this is (base version, branch, CI run
// number, user) and the version texts formed from it, plus the stamping
// command that writes them into the version files.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::core::kiv_version {

constexpr double VERSION = 1.006;
constexpr const char* kiv_version_filename = "kiv_version.txt";
constexpr const char* version_filename = "version.cpp";
constexpr const char* env_filename = "version.env";
constexpr const char* KIV_SRV_TAG_PREFIX = "tessaro/kiv_srv";

// The folder of the program's own file, with a trailing "/".
std::string version_folder();
std::string KIVVERSION_TXT();
std::string VERSION_PY();
std::string VERSION_ENV();

class KivVersion {
 public:
  // Builds a record from the environment and source control; it becomes the
  // shared record (replacing any earlier one).
  KivVersion();

  static KivVersion& getInstance();
  // The full version the build carries; never fails.
  static std::string get_version();
  // The version as read from a version text file (primary, else
  // "bin/kiv_version.txt"), or "unknown-unidentified" when it cannot be read.
  static std::string read_version_file(const std::string& primary);

  std::string get_version_full();
  std::string get_version_pep();
  std::string get_version_short() const;
  std::string get_release_stage() const;
  void compare_versions(const std::string&, const std::optional<std::string>& = std::nullopt) const {}

  std::string branch;
  std::string release_stage;
  std::optional<std::string> run_number;
  std::string user;
  std::string build;
  std::string version_full;
  std::string version_short;

 private:
  static std::string get_git_branch();
  static std::optional<std::string> get_git_run_number();
  static std::string get_user();
};

// The release stage of a branch name: "prod", "beta" or "alpha".
std::string release_stage_of(const std::string& branch);

// The stamping command: -short/-full/-stage/-pep print that value; anything
// else writes the three version files into version_folder(). A step of the
// build alone: no program of the system offers it.
void run(const std::vector<std::string>& args);
// The same, writing into `folder` (ending with "/").
void stamp(const std::vector<std::string>& args, const std::string& folder);

}  // namespace tessaro::core::kiv_version
