// Whether optional facilities can be used by this process, and the yes/no
// prompt. The probes never fail: a facility that cannot be had is false.
#pragma once
#include <string>

namespace tessaro::kiv {

// The executable packager that turns a predictor into one program.
bool canExe();
// The HTTPS client of the cloud session.
bool canRemote();
// The in-process backend.
bool canLocal();
// numpy for the python3 that runs written predictors.
bool hasNumpy();

// The overwrite/continue question. With `override`: "y" (the question and
// " yes" printed unless quiet). On a terminal: shows the question and
// answers the typed line; end of input counts as "n". Otherwise "n", with
// the question and the reason printed even when quiet.
std::string ask(const std::string& question, bool override, bool quiet = false);
// Consent is exactly "y", "Y" or "yes".
bool consents(const std::string& answer);

}  // namespace tessaro::kiv
