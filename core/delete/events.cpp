/*
 * Turns one delete message into its JSON text. to_json_text picks the message's variant and writes
 * the shared opening members through write_head, then the members only that variant has.
 */
#include "core/delete/events.hpp"

#include "platform/json/writer.hpp"

namespace qv::core::deletion {

namespace {

// Writes members into an object the caller has already opened and closes nothing, so the caller
// can go on adding its own after "deleted".
void write_head(json::Writer& w, std::string_view event, const std::string& delete_id,
                const std::string& account_context_id, const std::string& bucket, std::uint64_t deleted) {
  w.member("event", event);
  w.member("deleteId", delete_id);
  w.member("accountContextId", account_context_id);
  w.member("bucket", bucket);
  w.member("deleted", deleted);
}

// An empty list still comes out as [], which keeps the member present for a run without failures.
void write_failures(json::Writer& w, const std::vector<DeleteFailure>& failures) {
  w.key("failures").begin_array();
  for (const auto& f : failures) {
    w.begin_object();
    w.member("key", f.key);
    if (f.version_id)
      w.member("versionId", *f.version_id);
    else
      w.member_null("versionId");
    w.member("reason", delete_failure_reason_name(f.reason));
    w.member("message", f.message);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string to_json_text(const DeleteEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (const auto* p = std::get_if<delete_events::Progress>(&event)) {
    write_head(w, "Progress", p->delete_id, p->account_context_id, p->bucket, p->deleted);
    w.member("failed", p->failed);
    w.member("total", p->total);
  } else if (const auto* d = std::get_if<delete_events::Done>(&event)) {
    write_head(w, "Done", d->delete_id, d->account_context_id, d->bucket, d->deleted);
    write_failures(w, d->failures);
  } else {
    // The last alternative left, so std::get finds it here.
    const auto& f = std::get<delete_events::Failed>(event);
    write_head(w, "Failed", f.delete_id, f.account_context_id, f.bucket, f.deleted);
    write_failures(w, f.failures);
    // The key must come first, since write_json supplies only the value.
    w.key("error");
    write_json(w, f.error);
  }
  w.end_object();
  return out;
}

}  // namespace qv::core::deletion
