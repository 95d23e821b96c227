#include "velmora/userdb.h"

#include <map>
#include <stdexcept>

#include "support/csv.h"

namespace tessaro::velmora {

namespace {

bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guessed token was right.
bool same_text(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ (i < b.size() ? b[i] : 0);
  return diff == 0;
}

}  // namespace

CsvUserDb::CsvUserDb(const std::string& dbfname, const std::string& usersdir) : usersdir_(usersdir) {
  std::string text;
  try {
    text = support::csv::read_file(dbfname);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) +
                             "; the user store is a CSV file whose first line is email,token,userid, then one "
                             "user a line");
  }
  // Blank lines are kept as empty records, so that a record's place is its
  // line in the file.
  support::csv::Dialect dialect;
  dialect.skip_blank_lines = false;
  std::vector<support::csv::Row> rows;
  support::csv::parse(text, [&](const support::csv::Row& r) { return rows.push_back(r), true; }, dialect);
  std::size_t first = 0;
  while (first < rows.size() && rows[first].empty()) ++first;
  if (first == rows.size() || rows[first] != support::csv::Row{"email", "token", "userid"})
    throw std::runtime_error("user store " + dbfname + ": the first line must be email,token,userid");
  // A token is the whole credential: one given to two users would act as
  // whichever of them comes last.
  std::map<std::string, std::size_t> line_of_token;
  for (std::size_t i = first + 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.empty()) continue;
    const std::string line = std::to_string(i + 1);
    if (r.size() != 3 || r[1].empty() || !plain_name(r[2]))
      throw std::runtime_error("user store " + dbfname + ": bad user on line " + line);
    const auto [seen, fresh] = line_of_token.emplace(r[1], i + 1);
    if (!fresh)
      throw std::runtime_error("user store " + dbfname + ": line " + line + " repeats the token of line " +
                               std::to_string(seen->second) + "; each user needs a token of their own");
    users_.push_back({r[0], r[1], r[2]});
  }
}

rpcserver::UserRecord CsvUserDb::authenticate_token(const std::string& token) {
  rpcserver::UserRecord rec;
  rec.token = token;
  for (const auto& u : users_) {
    if (same_text(u.token, token) && !token.empty()) {
      rec.valid = true;
      rec.userid = u.userid;
      rec.userdir = usersdir_ + "/" + u.userid;
      rec.email = u.email;
    }
  }
  return rec;
}

}  // namespace tessaro::velmora
