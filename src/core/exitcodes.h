// Every early end of a run has a fixed exit code and, mostly, a fixed
// message. They live here, in one place, so the front end, the driver, the
// client facade and the tools cannot drift apart. Composed messages are
// functions of the values they insert.
#pragma once
#include <string>

namespace tessaro::core::exitcodes {

// ---- run log ----------------------------------------------------------
constexpr int kBadLogLevel = 69;  // printed on stdout, nothing recorded
constexpr const char* kBadLogLevelMessage =
    "Error configuring logging logger. Likely KIVDEBUG not "
    "'DEBUG, INFO, WARNING, ERROR, CRITICAL, NONE'. Exiting.";

constexpr int kJsonMissingFilename = 59;
constexpr const char* kJsonMissingFilenameMessage =
    "json parameter missing required filename. Exiting.";
constexpr int kJsonExists = 60;
inline std::string json_exists(const std::string& path) {
  return "json file " + path + " exists and cannot be overwritten. Specify -y to overwrite file.";
}
constexpr int kJsonNoPermission = 61;
inline std::string json_no_permission(const std::string& path) {
  return "json file <" + path + "> cannot be written, no permission.";
}
constexpr int kJsonIsDirectory = 62;
inline std::string json_is_directory(const std::string& path) {
  return "json file cannot be written, " + path + " is directory.";
}
// Also the status of a run whose final JSON report could not be written.
constexpr int kJsonCannotWrite = 63;
inline std::string json_cannot_write(const std::string& path) {
  return "json file <" + path + "> cannot be written.";
}
// A run whose console lost text ends under the same code.
inline std::string console_cannot_write(const std::string& reason) {
  return "Error: cannot write standard output: " + reason + ".";
}
constexpr int kAbnormalExit = 99;  // recorded only; the failure itself goes on

// ---- option checker (collected, one exit with the last code) ------------
constexpr int kEmptyOutputName = 20;
constexpr const char* kEmptyOutputNameMessage = "Error: -o cannot specify an empty filename.";
constexpr int kRankNeedsHeader = 21;
constexpr const char* kRankNeedsHeaderMessage =
    "Error: Automatic ranking and manual exclusion of columns require a headered CSV file.";
constexpr int kEffortNotPositive = 22;
constexpr const char* kEffortNotPositiveMessage = "Error: Effort must be > 0.";
constexpr int kStopTooLow = 23;
constexpr const char* kStopTooLowMessage = "Error: Stopping at too low.";
constexpr int kStopTooHigh = 24;
constexpr const char* kStopTooHighMessage = "Error: Stopping can't be larger than 100.";
constexpr int kEffortOver20 = 25;
constexpr const char* kEffortOver20Message =
    "Error: Max value for effort is 20 unless DT or RF is forced. Recommendation is 10.";
constexpr int kBalanceOnlyNN = 25;
constexpr const char* kBalanceOnlyNNMessage = "-balance is only supported for Neural Networks";
constexpr int kEffortMax = 26;
constexpr int kMaxEffort = 100;
inline std::string effort_max(int largest = kMaxEffort) {
  return "Error: Max value for effort is " + std::to_string(largest) + ". Recommendation is 10.";
}
constexpr int kOptimizeWithBalance = 27;
constexpr const char* kOptimizeWithBalanceMessage = "Error: Cannot use -O and -balance together.";
constexpr int kOptimizeUnsupported = 27;
constexpr const char* kOptimizeUnsupportedMessage =
    "Optimizing for TPR of a specific class is only supported with (-f NN) or (-f DT -rank) or "
    "(-f RF -rank)";
constexpr int kNoPackager = 28;
constexpr const char* kExecutablePackager = "the executable packager";
inline std::string no_packager(const std::string& packager = kExecutablePackager) {
  return "Error: Please install " + packager + " to generate executables.";
}
constexpr int kUnknownModelKind = 29;
constexpr const char* kUnknownModelKindMessage =
    "Error: Supporting neural nets, decision trees, and random forests only for now.";
constexpr int kMagic = 30;
constexpr const char* kMagicMessage = "Error: Magic not yet supported.";
constexpr int kRiskOverfitEffort = 31;
constexpr const char* kRiskOverfitEffortMessage = "Error: -riskoverfit does not work for effort > 1.";
constexpr int kUseWithIgnore = 33;
constexpr const char* kUseWithIgnoreMessage =
    "Error: -usecolumns does not work with -ignorecolumns except when attribute ranking.";
constexpr int kClassMapSyntax = 34;
constexpr const char* kClassMapSyntaxMessage =
    R"(Error: Class mapping needs to be in JSON syntax. For example: -cm {\"T\":1, \"F\":0})";
constexpr int kTargetInColumns = 54;
inline std::string target_in_usecolumns(const std::string& target, const std::string& list) {
  return "The target " + target + " cannot be in the set of columns to use as features " + list + ".";
}
inline std::string target_in_ignorecolumns(const std::string& target, const std::string& list) {
  return "The target " + target + " cannot be in the set of columns to ignore " + list + ".";
}
constexpr int kVersionCommand = 56;
constexpr const char* kVersionCommandMessage = "Error: VERSION command discontinued, use -version";
constexpr int kNosplitWithSplit = 57;
constexpr const char* kNosplitWithSplitMessage = "cannot use -nosplit together with -split";
constexpr int kSplitRange = 102;
constexpr const char* kSplitRangeMessage =
    "Error: Please provide a split for the training set that is at least 10% and at most 100%.";
constexpr int kHeaderlessIgnore = 104;
constexpr const char* kHeaderlessIgnoreMessage =
    "Error: Headerless files require the ignorecolumns to be integers";
constexpr int kHeaderlessTarget = 105;
constexpr const char* kHeaderlessTargetMessage =
    "Error: Headerless files require the user to specify the target column as an integer";

// ---- front end, other operations ---------------------------------------
constexpr int kOptimizeLabelUnknown = 52;
inline std::string optimize_label_unknown(const std::string& label, const std::string& keys) {
  return "Error: -O received a label " + label + " that is not found in the mappings keys " + keys;
}
constexpr int kInterrupt = -3;
constexpr const char* kInterruptAbortMessage = "CTRL-C: aborting.";
constexpr const char* kInterruptTrainingMessage = "CTRL-C: interrupt training.";
constexpr const char* kInterruptSignInMessage = "CTRL-C";  // printed, not recorded
// A request to end the process (SIGTERM 15, SIGHUP 1) ends the run as the
// shell reports a process ended by that signal: 128 + its number.
constexpr int kTerminatedBase = 128;
inline std::string terminated_message(const std::string& signal_name) { return signal_name + ": aborting."; }
// A stop once the run's last output took its place: nothing is undone.
// in_place names what is in place when that is not all ("run.json is").
inline std::string stopped_message(const std::string& stop_name, const std::string& in_place = "the outputs are") {
  return stop_name + ": stopped; " + in_place + " in place.";
}
constexpr int kBundleCopyFailed = -42;
constexpr const char* kBundleCopyFailedMessage =
    "Internal error. Please make sure the current directory exists and is writeable. Exiting!";

// ---- driver, session set-up ---------------------------------------------
constexpr int kCloudCommandLocal = 0;
constexpr const char* kCloudCommandLocalMessage = "Error: Cloud commands not available on local run.";
constexpr int kNeedsCloud = 36;
constexpr const char* kNeedsCloudMessage =
    "Error: This version of the compiler needs to utilize the cloud. Please contact Tessaro's "
    "support for further assistance.";
constexpr int kMissingLocalLibraries = 37;
constexpr const char* kMissingLocalLibrariesMessage =
    "Error: Cannot run locally until all required libraries are installed.";
// The network plug-in is part of this program's build, so no package
// installer can supply it: the line says where it was looked for and where
// it comes from.
inline std::string network_plugin_unusable(const std::string& path, bool present) {
  return "The network plug-in " + path + (present ? " cannot be loaded" : " was not found") +
         "; it is built with tessaro (CMake target tessaro_torch, in build/lib/tessaro/) and installed in "
         "lib/tessaro/ beside the bin/ folder that holds tessaro.";
}
// A prompt of LOGIN or CHPASSWD that cannot be answered: its input ended
// and is no terminal. The overwrite questions give the same reason.
constexpr const char* kNoTerminalToAnswer = "no terminal to answer";
constexpr int kNoAnswer = 35;
inline std::string no_answer(const std::string& prompt, const std::string& way = "") {
  return "no answer to \"" + prompt + "\" (" + kNoTerminalToAnswer + (way.empty() ? "" : "; " + way) + ")";
}
constexpr const char* kLoginWithoutTerminal = "give the e-mail address and the password after LOGIN";
constexpr const char* kChangePasswordWithoutTerminal = "run CHPASSWD on a terminal";
constexpr int kNotAuthorized = 38;
constexpr const char* kNotAuthorizedMessage = "Error: Could not authorize.";
// 38 too, when the local session's working folder cannot be made.
inline std::string working_folder_failed(const std::string& failure) {
  return "Error: The local session cannot start: " + failure + ". Set TMPDIR to an existing, writable folder.";
}
constexpr const char* kHttpsLibrary = "libcurl";
constexpr const char* kHttpsLibraryGuide = "https://curl.se/docs/install.html";
constexpr int kMissingHttpsLibrary = 39;
inline std::string missing_https_library() {
  return std::string("Error: Missing library. Please install the '") + kHttpsLibrary +
         "' library. See: " + kHttpsLibraryGuide;
}
constexpr int kTerminateFailed = 40;
constexpr const char* kTerminateFailedMessage = "Error: Cannot run terminate. Try again.";
constexpr int kWipeFailed = 41;
constexpr const char* kWipeFailedMessage = "Error: Cannot run wipe. Try again.";
constexpr int kCannotConnect = 42;
inline std::string cannot_connect(const std::string& server, const std::string& port) {
  return "Error: Unable to connect to cloud service https://" + server + ":" + port;
}
constexpr int kServerTooNew = 43;
inline std::string server_too_new(const std::string& version) {
  return "Error: Server version conflict. Please update tessaro to " + version;
}
constexpr int kServerTooOld = 44;
inline std::string server_too_old(const std::string& version) {
  return "Error: Connecting to an outdated server version. " + version +
         " Please contact Tessaro's support for help.";
}

// ---- driver, output name, inputs and columns ----------------------------
constexpr int kExeEndsInPy = 45;
constexpr const char* kExeEndsInPyMessage = "Error: Executable file cannot end in .py.";
constexpr int kOutputEndsInCsv = 46;
constexpr const char* kOutputEndsInCsvMessage =
    "Error: To prevent potential loss of data, tessaro will not create files ending with csv.";
// Also an output that is the same file as an input or as another output.
inline std::string same_file(const std::string& what, const std::string& path, const std::string& other_what,
                             const std::string& other) {
  return "Error: To prevent potential loss of data, tessaro will not write " + what + " " + path +
         ": it is the same file as " + other_what + " " + other + ".";
}
// An output that cannot be made where it was asked for is refused at the
// start, under the codes of the JSON report's checks.
inline std::string output_no_permission(const std::string& path) {
  return "Error: output file <" + path + "> cannot be written, no permission.";
}
inline std::string output_is_directory(const std::string& path) {
  return "Error: output file cannot be written, " + path + " is directory.";
}
inline std::string output_cannot_write(const std::string& path, const std::string& reason) {
  return "Error: output file <" + path + "> cannot be written: " + reason + ".";
}
constexpr int kOverwriteRefused = 47;
constexpr int kOverwriteORefused = 48;
constexpr const char* kOverwriteRefusedMessage = "Error: User abort (overwriting output file).";
inline std::string overwrite_question(const std::string& name) {
  return "Running tessaro will overwrite existing " + name + ". OK? [y/N]";
}
constexpr int kFetchFailed = 49;
inline std::string error_text(const std::string& failure) { return "Error: " + failure; }
constexpr int kTargetNotFound = 50;
// What the first line of a table read as one column holds in place of
// commas (";" or a tab), as a clause of a message.
inline std::string separator_hint(const std::string& separator) {
  return "its first line holds " + (separator == "\t" ? std::string("tabs") : "'" + separator + "'") +
         ", and columns are separated by commas";
}
// Closes a message with an optional hint clause.
inline std::string with_hint(const std::string& text, const std::string& hint) {
  return hint.empty() ? text + "." : text + "; " + hint + ".";
}
constexpr const char* kColumnNumberNeedsHeaderless =
    "a target given as a column number needs -headerless, for a table without a header row";
inline std::string target_not_in_header(const std::string& target, const std::string& hint = "") {
  return with_hint("The specified target " + target + " could not be found in header", hint);
}
inline std::string headerless_target_missing(const std::string& target, long long columns,
                                             const std::string& hint = "") {
  return with_hint("The file is headerless and the specified target column index " + target +
                       " does not exist (valid indices are [0, ..., " + std::to_string(columns - 1) + "])",
                   hint);
}
constexpr int kIgnoreIndexOutOfBounds = 100;
constexpr const char* kIgnoreIndexOutOfBoundsMessage = "A provided ignore columns index is out of bounds";
constexpr int kTargetIndexOutOfBounds = 101;
constexpr const char* kTargetIndexOutOfBoundsMessage = "The provided target column index is out of bounds";
constexpr int kIgnoreAllFeatures = 51;
inline std::string ignore_all_features(long long header_length, long long ignored) {
  return "Error: Cannot ignore all features. Header length: " + std::to_string(header_length) +
         ", Number of Ignored Columns: " + std::to_string(ignored);
}
constexpr int kFeatureNotInHeader = 58;
inline std::string feature_not_in_header(const std::string& name) {
  return "Error: Feature " + name + " is not in the header.";
}
// With -rank a used column is forced among the columns the cleaner keeps:
// not the target, nor an ignored one.
inline std::string used_column_not_kept(const std::string& name) {
  return "Error: Column " + name + " of -usecolumns is not among the cleaned columns.";
}

// ---- driver, cleaning and classes ---------------------------------------
constexpr int kCleanOutOfMemory = 53;   // error_text(failure)
constexpr int kCleanValueError = 54;    // error_text(failure)
constexpr int kCleanFailed = 50;        // error_text(failure)
// 50 at the start, for a current folder that cannot take the scratch table.
inline std::string working_folder_unwritable(const std::string& folder, const std::string& reason) {
  return "Error: cannot create the scratch table in the current folder " + folder + ": " + reason;
}
inline std::string tmp_clean_warning(const std::string& file) {
  return "Exception encountered while cleaning tmp file " + file;
}
// An attribute cell that is nan, inf or -inf, refused with kCleanValueError
// before any tool sees the table. row counts the file's records from 1, the
// header included, as a spreadsheet shows them; column is the header name
// (quoted) or, headerless, the column number, which -ignorecolumns cannot take.
inline std::string non_finite_cell(long long row, const std::string& column, bool headerless,
                                   const std::string& cell, const std::string& table) {
  return "row " + std::to_string(row) + ", column " + column + " of " + table + " holds " + cell +
         ", which is not a finite number; fill or remove such cells" +
         (headerless ? "." : ", or leave the column out with -ignorecolumns.");
}
// A finite attribute cell that no 32-bit number holds (beyond 3.4e+38),
// refused with kCleanValueError before a model kind that trains on 32-bit
// numbers (kind) reads the table.
inline std::string beyond_float32_cell(long long row, const std::string& column, bool headerless,
                                       const std::string& cell, const std::string& table, const std::string& kind) {
  return "row " + std::to_string(row) + ", column " + column + " of " + table + " holds " + cell +
         ", which is beyond the range of the 32-bit numbers (3.4e+38) that " + kind +
         " models train on; scale or remove such cells" +
         (headerless ? ", or build a DT model." : ", build a DT model, or leave the column out with -ignorecolumns.");
}
// A table read as one column, refused with kCleanValueError before any tool
// sees it. separator is what its first line holds in place of commas (";"
// or a tab), or empty.
inline std::string single_column(const std::string& table, const std::string& separator) {
  return with_hint("found one column in " + table + ", but a table needs attribute columns and a class column",
                   separator.empty() ? "" : separator_hint(separator));
}
constexpr int kTooFewClasses = 67;
inline std::string too_few_classes(long long classes, long long removed) {
  const std::string head =
      "\nThere must be at least two classes in the data after removing classes. The data contained ";
  if (removed == 1) return head + "2 classes and 1 class was removed.";
  return head + std::to_string(classes) + " classes and " + std::to_string(removed) +
         " classes were removed.";
}
constexpr int kSingleInstanceAbort = 59;
constexpr const char* kUserAbortMessage = "Error: User abort.";
inline std::string single_instance_question(long long singles, long long classes) {
  return "\nYour data contains " + std::to_string(singles) + " classes with only one instance and " +
         std::to_string(classes) +
         " total classes. If this is not expected, the target column may have been "
         "misspecified. Would you like to continue? (y/N)  ";
}
constexpr int kIgnoredClassesMissing = 68;
inline std::string ignored_classes_missing(const std::string& classes, const std::string& removed,
                                           const std::string& not_found) {
  return "\nThere were classes specified for removal that were not found in the input data.\n"
         "Classes in the data: " + classes + "\nClasses to be removed: " + removed +
         "\nClasses to be removed not in the data: " + not_found;
}
constexpr int kClassCountMismatch = 51;
inline std::string class_count_mismatch(long long found, const std::string& enforced) {
  return "Error: Found " + std::to_string(found) + " classes in input. Parameter --nclasses enforces " +
         enforced + ".";
}

// ---- driver, build, predictor and validation ----------------------------
constexpr int kOnnxDecisionTree = 52;
constexpr const char* kOnnxDecisionTreeMessage = "Error: ONNX cannot model decision trees. Specify -f NN.";
constexpr int kOnnxForest = 65;
constexpr const char* kOnnxForestMessage = "ONNX not supported for XGBoost models currently";
constexpr int kBackendCriticalError = 1;  // printed on stdout
inline std::string backend_critical_error(const std::string& kind) {
  return "An exception of type " + kind + " occured.";
}
constexpr int kSystemMeterDecode = 75;  // recorded only
constexpr const char* kSystemMeterDecodeMessage = "systemmeter json decode fail";
constexpr int kExeBuildFailed = 999;
inline std::string exe_build_failed(const std::string& failure) { return "Error " + failure; }

// ---- client facade and cloud session ------------------------------------
constexpr int kRankColumnMismatch = 1;  // printed on stdout
inline std::string rank_column_mismatch(long long present, long long expected) {
  return "The " + std::to_string(present) +
         " columns present in the data passed to attribute rank does not match the " +
         std::to_string(expected) + " columns that were expected.";
}
constexpr int kLoginLibraryMissing = 55;  // recorded only
constexpr const char* kLoginLibraryMissingMessage =
    "Problem: Login required but necessary library not found.";
inline std::string install_https_library_warning() {
  return std::string("Please install the ") + kHttpsLibrary + " library. (see: " + kHttpsLibraryGuide +
         ")";
}

// ---- backend tools ------------------------------------------------------
constexpr int kToolFailed = -1;
constexpr const char* kProcessingEndedPrefix = "Processing ended due to: ";

}  // namespace tessaro::core::exitcodes
