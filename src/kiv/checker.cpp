// The option checker: every refused value is recorded, so one run reports
// all the problems of its command line, and the run ends once at the end.
#include <nlohmann/json.hpp>

#include "core/exitcodes.h"
#include "core/log.h"
#include "kiv/args.h"
#include "kiv/probes.h"
#include "kiv/startup.h"
#include "support/exits.h"
#include "prep/cleaning.h"

namespace tessaro::kiv {

namespace ec = core::exitcodes;
namespace log = core::log;

// An empty text gives one empty piece, not an empty list, so callers that compare pieces with an
// option's value must rule out the empty value first.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece has no comma after it and is added here: "a,,b" gives "a", "" and "b", and a
  // trailing comma gives a final empty piece.
  out.push_back(cur);
  return out;
}

// Items go in unescaped, and an empty list gives "[]".
std::string list_text(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", '" : "'") + items[i] + "'";
  return s + "]";
}

namespace {

bool whole_number(const std::string& s) { return velmora::cleaning::parse_int(s).has_value(); }

// An option that was not given matches no name, so callers need no test of their own before
// asking.
bool is_model(const std::optional<std::string>& m, const char* name) { return m && *m == name; }

}  // namespace

bool quantor_argparse_checker(Args& a) {
  // The default -1 means no ranking was asked for; 0 already counts as ranking.
  const bool ranking = a.attributerank >= 0;
  if (a.output.empty()) log::critical(ec::kEmptyOutputName, ec::kEmptyOutputNameMessage);
  if (ranking && !a.ignorecolumns.empty() && a.headerless)
    log::critical(ec::kRankNeedsHeader, ec::kRankNeedsHeaderMessage);
  if (a.effort <= 0) log::critical(ec::kEffortNotPositive, ec::kEffortNotPositiveMessage);
  // Without a header, columns can only be named by number. Each piece that is no whole number
  // records its own message, so "0,age,zip" records two.
  if (a.headerless && !a.ignorecolumns.empty())
    for (const auto& piece : split_commas(a.ignorecolumns))
      if (!whole_number(piece)) log::critical(ec::kHeaderlessIgnore, ec::kHeaderlessIgnoreMessage);
  if (a.headerless && !a.target.empty() && !whole_number(a.target))
    log::critical(ec::kHeaderlessTarget, ec::kHeaderlessTargetMessage);
  // The option is a percentage: 100 becomes 1.0 and passes, 0 is refused here and 101 by the next
  // test.
  if (a.stopat / 100.0 <= 0.0) log::critical(ec::kStopTooLow, ec::kStopTooLowMessage);
  if (a.stopat / 100.0 > 1.0) log::critical(ec::kStopTooHigh, ec::kStopTooHighMessage);
  if (is_model(a.forcemodel, "QC")) {
    log::warning(
        "Warning: --forcemodel QC is deprecated in favor of --forcemodel DT. Please update your scripting.");
    // This rewrite has to come before the model tests below, which know only NN, DT and RF and
    // would refuse QC as an unknown kind.
    a.forcemodel = "DT";
  }
  if (is_model(a.forcemodel, "NN") && a.effort > 20) log::critical(ec::kEffortOver20, ec::kEffortOver20Message);
  // Leaving out the model option is refused here too, since an absent kind is not NN.
  if (!is_model(a.forcemodel, "NN") && a.balance) log::critical(ec::kBalanceOnlyNN, ec::kBalanceOnlyNNMessage);
  if (a.effort > MAXEFFORT) log::critical(ec::kEffortMax, ec::effort_max(MAXEFFORT));
  if (a.optimize != "all" && a.balance) log::critical(ec::kOptimizeWithBalance, ec::kOptimizeWithBalanceMessage);
  // Favouring one class needs a network, or a DT or RF run that also ranks attributes; with no
  // model kind given it is refused even when ranking.
  if (a.optimize != "all" &&
      !(is_model(a.forcemodel, "NN") || (is_model(a.forcemodel, "DT") && ranking) ||
        (is_model(a.forcemodel, "RF") && ranking)))
    log::critical(ec::kOptimizeUnsupported, ec::kOptimizeUnsupportedMessage);
  if (a.language == "exe" && !canExe()) log::critical(ec::kNoPackager, ec::no_packager("PyInstaller"));
  // An absent or empty kind passes, leaving the choice to the driver.
  if (a.forcemodel && !a.forcemodel->empty() && !is_model(a.forcemodel, "NN") && !is_model(a.forcemodel, "DT") &&
      !is_model(a.forcemodel, "RF"))
    log::critical(ec::kUnknownModelKind, ec::kUnknownModelKindMessage);
  if (!a.magic.empty()) log::critical(ec::kMagic, ec::kMagicMessage);
  if (a.riskoverfit && a.effort > 1) log::critical(ec::kRiskOverfitEffort, ec::kRiskOverfitEffortMessage);
  if (!a.importantcolumns.empty() && !a.ignorecolumns.empty() && !ranking)
    log::critical(ec::kUseWithIgnore, ec::kUseWithIgnoreMessage);
  if (a.effort > 1 && (a.nopriming || a.measureonly))
    log::warning(
        "Warning: Effort parameter is mutually exclusive with -measureonly and -nopriming. Ignoring effort.");
  // -1 stands for no forced split and must pass; otherwise both ends, 10 and 100, are allowed.
  if (a.forcesplit != -1 && (a.forcesplit < 10 || a.forcesplit > 100))
    log::critical(ec::kSplitRange, ec::kSplitRangeMessage);
  if (a.classmapping != "{}") {
    // Parsed only to find syntax errors early; the result is dropped, and parse_dash_O parses the
    // text again when it needs the mapping.
    try {
      const auto parsed = nlohmann::ordered_json::parse(a.classmapping);
      (void)parsed;
    } catch (const nlohmann::json::parse_error& e) {
      log::critical(ec::kClassMapSyntax, ec::kClassMapSyntaxMessage, log::Failure(e));
    }
  }
  if (!a.input.empty() && a.input[0] == "VERSION") log::critical(ec::kVersionCommand, ec::kVersionCommandMessage);
  if (a.riskoverfit && a.forcesplit != -1) log::critical(ec::kNosplitWithSplit, ec::kNosplitWithSplitMessage);
  // The guard matters because an empty column list splits into one empty piece, which would equal
  // an empty target and refuse a command line that names neither.
  if (!a.target.empty()) {
    auto use = split_commas(a.importantcolumns);
    for (const auto& p : use)
      if (p == a.target) {
        log::critical(ec::kTargetInColumns, ec::target_in_usecolumns(a.target, list_text(use)));
        // One message per list is enough, even when the target is repeated in it.
        break;
      }
    auto ign = split_commas(a.ignorecolumns);
    for (const auto& p : ign)
      if (p == a.target) {
        log::critical(ec::kTargetInColumns, ec::target_in_ignorecolumns(a.target, list_text(ign)));
        break;
      }
  }
  // Nothing above throws on a refusal, so an effort of 0 with a split of 5 records both messages,
  // and the run then ends with the split's code.
  auto code = log::get_critical_exit_code();
  if (code && *code != 0) throw support::RunExit(*code);
  return true;
}

}  // namespace tessaro::kiv
