/*
 * Splits a push between git and the server. prepare() parses the command section, marks commands
 * that the current refs already satisfy and builds a request for git from the others. verify()
 * checks the marked commands under ref locks, and response() joins both sides into one report.
 * They run in that order, since response() reads the states that verify() sets. `commands_` keeps
 * the client's order throughout, and the report follows it.
 */
#include "src/http/git/push/plan.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "src/git/protocol/pkt_line.hpp"
#include "src/http/git/git_error.hpp"

namespace vesk::git::receive_pack_plan {

using protocol::PktLine;

namespace {

// Exactly 40 digits, so a 64-digit SHA-256 id makes prepare() return nothing.
bool is_hex40(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into `text`, which must outlive them. Runs of white space give no empty
// words: " report-status  atomic" yields two.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view payload_view(const PktLine::Data& d) {
  return {reinterpret_cast<const char*>(d.payload.data()), d.payload.size()};
}

std::string data_packet(std::string_view payload) { return PktLine::data(payload).encode(); }

}  // namespace

std::optional<ReceivePackPlan> ReceivePackPlan::prepare(std::string_view body, const RefMap& current_refs) {
  ReceivePackPlan plan;
  std::string capabilities;
  std::set<std::string, std::less<>> seen;
  std::string_view rest = body;
  bool first = true;
  while (true) {
    auto parsed = PktLine::parse(rest);
    if (!parsed) return std::nullopt;
    rest = std::string_view(reinterpret_cast<const char*>(parsed->rest.data()), parsed->rest.size());
    const auto* data = parsed->line.as_data();
    if (!data) break;

    // The command bytes are kept as sent: git must see the same ref names.
    std::string_view text = payload_view(*data);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // The capabilities follow a NUL in the first command packet; a NUL in a later packet is
    // refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      if (!first) return std::nullopt;
      capabilities = std::string(text.substr(nul + 1));
      text = text.substr(0, nul);
    }
    first = false;

    auto words = split_words(text);
    if (words.size() < 3 || !is_hex40(words[0]) || !is_hex40(words[1])) return std::nullopt;
    CommandRef cmd{std::string(words[0]), std::string(words[1]), std::string(words[2])};
    // Rebuilding the line and comparing it refuses a fourth word, doubled spaces and tabs. The
    // request built for git below thus repeats the bytes the client sent for the command.
    if (text != cmd.old_oid + " " + cmd.new_oid + " " + cmd.ref_name) return std::nullopt;
    if (cmd.ref_name.size() <= 4 || !cmd.ref_name.starts_with("refs/")) return std::nullopt;
    // response() looks up git's answer by ref name, so a name may occur once only.
    if (!seen.insert(cmd.ref_name).second) return std::nullopt;

    if (!cmd.ref_name.starts_with("refs/nostr/")) {
      auto it = current_refs.find(cmd.ref_name);
      // A ref that already holds the new id counts as applied, whatever old id the client named.
      // For a deletion the ref must be missing from `current_refs`.
      if (cmd.new_oid != kZeroOid) cmd.already_applied = it != current_refs.end() && it->second == cmd.new_oid;
      else cmd.already_applied = it == current_refs.end();
    }
    plan.commands_.push_back(std::move(cmd));
  }

  // Only a push that deletes a ref which is already gone is answered by the
  // plan; anything else goes to git exactly as the client sent it.
  bool applied_deletion = std::any_of(plan.commands_.begin(), plan.commands_.end(), [](const CommandRef& c) {
    return c.already_applied && c.new_oid == kZeroOid;
  });
  // For example, refs/heads/main already at its new id goes to git when pushed alone, but is held
  // back when the same push also deletes a missing ref.
  if (!applied_deletion)
    for (auto& c : plan.commands_) c.already_applied = false;

  for (auto word : split_words(capabilities)) {
    if (word == "report-status" || word == "report-status-v2") plan.client_asked_for_report_ = true;
    if (word == "side-band-64k") plan.side_band_64k_ = true;
    if (word == "atomic") plan.atomic_ = true;
  }
  // git is asked for a report in any case, because response() needs its line for each ref. A
  // client that did not ask gets none.
  if (!plan.client_asked_for_report_) capabilities += " report-status";

  const std::string flush = PktLine::flush().encode();
  bool first_sent = true;
  for (const auto& c : plan.commands_) {
    // An applied command is listed as going from the new id to itself, which reads as no change.
    const std::string& from = c.already_applied ? c.new_oid : c.old_oid;
    plan.effective_command_section_ += data_packet(from + " " + c.new_oid + " " + c.ref_name + "\n");
    if (c.already_applied) continue;
    std::string line = c.old_oid + " " + c.new_oid + " " + c.ref_name;
    // The capabilities go on the first command git receives. That need not be the client's first,
    // which may be an applied deletion left out here.
    if (first_sent) {
      line.push_back('\0');
      line += capabilities;
      first_sent = false;
    }
    line.push_back('\n');
    plan.git_request_ += data_packet(line);
  }
  plan.effective_command_section_ += flush;
  plan.git_request_ += flush;
  // Bytes after the command section, such as the start of the pack, follow unchanged.
  plan.git_request_.append(rest);
  return plan;
}

bool ReceivePackPlan::sends_commands_to_git() const {
  return std::any_of(commands_.begin(), commands_.end(), [](const CommandRef& c) { return !c.already_applied; });
}

std::size_t ReceivePackPlan::status_budget() const {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Both steps stop at the maximum instead of wrapping round. Three commands give 3 * 4096 + 65536
  // = 77824 bytes.
  std::size_t per = commands_.size() > kMax / 4096 ? kMax : commands_.size() * 4096;
  return per > kMax - 65536 ? kMax : per + 65536;
}

void ReceivePackPlan::verify(const std::filesystem::path& repo) {
  std::vector<ExpectedRef> applied;
  for (const auto& c : commands_)
    if (c.already_applied) applied.emplace_back(c.ref_name, c.new_oid);
  if (applied.empty()) return;
  auto note_killed = [this](const platform::Result<RefLocks>& locks) {
    if (!locks && locks.error().kind() == platform::ErrorKind::Io) lock_git_killed_ = true;
  };

  // One prepare() call covers all applied refs together, so a single mismatch fails them all. On
  // success the locks move into `ref_locks_` and are still held when verify() returns.
  if (atomic_) {
    auto locks = RefLocks::prepare(repo, applied);
    note_killed(locks);
    verification_failed_ = !locks;
    for (auto& c : commands_)
      if (c.already_applied) c.verification = locks ? Verification::Verified : Verification::Failed;
    if (locks) ref_locks_.emplace(std::move(*locks));
    return;
  }
  // Verified at once, each ref on its own; a git killed in between may
  // still leave its lock files.
  for (auto& c : commands_) {
    if (!c.already_applied) continue;
    // The ref is expected at the new id, the state the command asks for. A failure here does not
    // set `verification_failed_`, so response() leaves the other refs their own results.
    auto locks = RefLocks::prepare(repo, {{c.ref_name, c.new_oid}});
    note_killed(locks);
    c.verification = locks ? Verification::Verified : Verification::Failed;
    if (locks && locks->release().left_locks) lock_git_killed_ = true;
  }
}

std::shared_ptr<const RefLockWatch> ReceivePackPlan::ref_lock_watch() const {
  return ref_locks_ ? ref_locks_->watch() : nullptr;
}

std::string ReceivePackPlan::response(std::string_view git_status) {
  // Without git's report: git never ran, or lost locks stopped it before
  // it could unpack.
  const bool git_reports = !verification_failed_ && !ref_locks_lost_ && sends_commands_to_git();
  // The failing default stands when git's report is missing or ends before its unpack line, so
  // silence is not taken for success.
  std::string unpack = git_reports ? "unpack missing Git status\n" : "unpack ok\n";

  // git's lines per ref, in the order git reported them; option lines of
  // report-status-v2 follow their ref.
  std::map<std::string, std::vector<std::string>, std::less<>> reported;
  // Points into a map node, which stays in place while later refs are inserted.
  std::vector<std::string>* current = nullptr;
  std::string_view rest = git_status;
  while (true) {
    auto parsed = PktLine::parse(rest);
    if (!parsed) break;
    rest = std::string_view(reinterpret_cast<const char*>(parsed->rest.data()), parsed->rest.size());
    const auto* data = parsed->line.as_data();
    if (!data) break;
    std::string line = handlers::lossy_utf8(payload_view(*data));
    if (line.starts_with("unpack ")) {
      unpack = line;
    } else if (line.starts_with("ok ") || line.starts_with("ng ")) {
      auto words = split_words(line);
      if (words.size() < 2) continue;
      current = &reported[std::string(words[1])];
      current->push_back(line);
    } else if (line.starts_with("option ") && current) {
      current->push_back(line);
    }
  }

  // One entry per command, at the same index as in `commands_`, and none of them empty: the code
  // below relies on this through lines[i] and front().
  std::vector<std::vector<std::string>> lines;
  for (const auto& c : commands_) {
    if (c.already_applied) {
      switch (c.verification) {
        case Verification::Verified: lines.push_back({"ok " + c.ref_name + "\n"}); break;
        case Verification::Lost: lines.push_back({"ng " + c.ref_name + " ref lock lost\n"}); break;
        default: lines.push_back({"ng " + c.ref_name + " ref absence verification failed\n"}); break;
      }
      continue;
    }
    auto it = reported.find(c.ref_name);
    if (it != reported.end() && !it->second.empty()) lines.push_back(it->second);
    // Locks that did not hold end the push before git could finish it.
    else if (ref_locks_lost_) lines.push_back({"ng " + c.ref_name + " atomic push failure\n"});
    else lines.push_back({"ng " + c.ref_name + " missing Git status\n"});
  }

  // The line keeps the newline from its packet, so the comparison includes it.
  const bool unpack_ok = unpack == "unpack ok\n";
  // One refused ref marks the push as failed even when it is not atomic and other refs went
  // through.
  bool failed = verification_failed_ || ref_locks_lost_ || !unpack_ok;
  for (const auto& l : lines)
    if (!l.front().starts_with("ok ")) failed = true;
  push_failed_ = failed;

  // A lost lock keeps its own reason; the other refs take the push's.
  auto fail_line = [this](std::size_t i, std::string_view reason) -> std::vector<std::string> {
    const auto& c = commands_[i];
    if (c.already_applied && c.verification == Verification::Lost) return {"ng " + c.ref_name + " ref lock lost\n"};
    return {"ng " + c.ref_name + " " + std::string(reason) + "\n"};
  };
  // This replaces git's own lines as well as those of the applied commands.
  if (verification_failed_ || !unpack_ok) {
    const char* reason = atomic_ ? "atomic push failure" : "unpacker error";
    for (std::size_t i = 0; i < commands_.size(); ++i) lines[i] = fail_line(i, reason);
  } else if (atomic_ && failed) {
    // git's lines keep their reasons and only applied commands change. If git answers "ng" for
    // refs/heads/main, a verified deletion of refs/heads/old turns from "ok" into "ng" with the
    // atomic reason.
    for (std::size_t i = 0; i < commands_.size(); ++i)
      if (commands_[i].already_applied) lines[i] = fail_line(i, "atomic push failure");
  }

  std::string report;
  if (client_asked_for_report_) {
    report += data_packet(unpack);
    for (const auto& l : lines)
      for (const auto& line : l) report += data_packet(line);
    report += PktLine::flush().encode();
  }
  if (!side_band_64k_) return report;

  std::string out;
  // Each piece gets channel byte 1 in front. The cuts ignore the packet borders inside the report,
  // which return once the client joins the pieces. append() stops at the report's end, so the last
  // piece may be short.
  for (std::size_t at = 0; at < report.size(); at += kMaxSidebandPiece) {
    std::string piece(1, '\x01');
    piece.append(report, at, kMaxSidebandPiece);
    out += data_packet(piece);
  }
  // This flush ends the side-band stream, while the one inside the report ends only the report. It
  // is sent even when the report is empty.
  out += PktLine::flush().encode();
  return out;
}

}  // namespace vesk::git::receive_pack_plan
