/*
 * Handlers that read a browse request from JSON, call the browse service and write its answer as
 * JSON. A listing is started without waiting for its pages: the handler returns the listing's id,
 * and channel_sink passes each event to the page's channel until an ending event closes it. The
 * bucket and object queries await a single result and read their fields here with open and take.
 * In each handler the check for the browse service comes first and the shape of the request
 * second, since the later steps dereference both.
 */
#include "shell/commands/browse_commands.hpp"

#include "core/browse/deleted.hpp"
#include "core/browse/details.hpp"
#include "core/browse/requests.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace qv::shell {
namespace {

namespace browse = core::browse;
using boost::asio::awaitable;

template <class T>
using Read = std::expected<T, std::string>;

// Reads `field` into `out`, or leaves the first refusal in `err`.
template <class T>
bool take(std::expected<T, json::Error> value, T& out, std::string& err) {
  // On failure out keeps its earlier value. The false result lets callers chain reads with ||,
  // which stops at the first refusal, so a later field cannot overwrite err.
  if (!value) {
    err = value.error().message;
    return false;
  }
  out = std::move(*value);
  return true;
}

Read<json::ObjectReader> open(const json::Value& v, std::string_view what) {
  auto object = json::ObjectReader::open(v, what);
  if (!object) return std::unexpected(object.error().message);
  return std::move(*object);
}

std::string listing_id_json(const std::string& id) { return "{\"listingId\":" + json::to_quoted(id) + "}"; }

// Whether a message ends its listing: Done and Failed do, Page does not.
bool ends_listing(const browse::ListingEvent& e) { return !std::holds_alternative<browse::events::Page>(e); }
// The overload lets channel_sink serve both kinds of listing with one body. Both test for "not a
// Page", so a further alternative in either variant would count as an ending unless it is excluded
// here.
bool ends_listing(const browse::DeletedListingEvent& e) {
  return !std::holds_alternative<browse::deleted_events::Page>(e);
}

// A listing's messages, sent over the page's channel as their JSON text. Nothing follows Done
// or Failed: the end marker then closes the channel for the page.
template <class Event>
std::function<bool(const Event&)> channel_sink(desktop::ChannelPtr channel) {
  // The sink holds its own channel pointer, so it does not depend on the handler's ctx, which is
  // gone once the id has been returned.
  return [channel = std::move(channel)](const Event& event) {
    const bool delivered = channel->send(browse::to_json_text(event));
    // Closing follows the send so that the last message goes out first, and it happens even when
    // that send reported false. The caller gets the result of the send.
    if (ends_listing(event)) channel->close();
    return delivered;
  };
}

}  // namespace

awaitable<CommandResult> run_objects_list(CommandContext ctx) {
  if (!ctx.core->browse) co_return not_available(ctx.name);
  auto request = browse::parse_list_objects_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  // Event cannot be deduced from a channel pointer, so the event type is named explicitly.
  auto id =
      browse::objects_list(*ctx.core->browse, std::move(*request), channel_sink<browse::ListingEvent>(ctx.on_event));
  if (!id) co_return command_error(std::move(id.error()));
  co_return listing_id_json(*id);
}

awaitable<CommandResult> run_objects_list_deleted(CommandContext ctx) {
  if (!ctx.core->browse) co_return not_available(ctx.name);
  auto request = browse::parse_list_deleted_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  auto id = browse::objects_list_deleted(*ctx.core->browse, std::move(*request),
                                         channel_sink<browse::DeletedListingEvent>(ctx.on_event));
  if (!id) co_return command_error(std::move(id.error()));
  co_return listing_id_json(*id);
}

awaitable<CommandResult> run_objects_list_cancel(CommandContext ctx) {
  if (!ctx.core->browse) co_return not_available(ctx.name);
  auto id = browse::parse_cancel_listing_request(*ctx.request);
  if (!id) co_return bad_request(ctx, id.error());
  browse::objects_list_cancel(*ctx.core->browse, *id);
  // The outcome of the cancel is not reported: a well-formed request gets the JSON value null
  // whatever id it named.
  co_return std::string("null");
}

awaitable<CommandResult> run_buckets_list(CommandContext ctx) {
  if (!ctx.core->browse) co_return not_available(ctx.name);
  auto o = open(*ctx.request, "struct ListBucketsRequest");
  if (!o) co_return bad_request(ctx, o.error());
  std::string account, err;
  if (!take(o->string("accountContextId"), account, err)) co_return bad_request(ctx, err);
  std::expected<std::vector<browse::BucketEntry>, core::CoreError> listed;
  auto pending = browse::buckets_list(*ctx.core->browse, std::move(account));
  listed = co_await std::move(pending);
  if (!listed) co_return command_error(std::move(listed.error()));
  co_return browse::to_json_text(*listed);
}

awaitable<CommandResult> run_objects_head(CommandContext ctx) {
  if (!ctx.core->browse) co_return not_available(ctx.name);
  auto o = open(*ctx.request, "struct HeadObjectRequest");
  if (!o) co_return bad_request(ctx, o.error());
  browse::HeadObjectRequest r;
  std::string err;
  // The fields are read in this order and the first bad one decides the message: if bucket and key
  // are both unreadable, the refusal is about bucket.
  if (!take(o->string("accountContextId"), r.account_context_id, err) || !take(o->string("bucket"), r.bucket, err) ||
      !take(o->string("key"), r.key, err) || !take(o->optional_string("versionId"), r.version_id, err))
    co_return bad_request(ctx, err);
  std::expected<browse::ObjectHead, core::CoreError> head;
  auto pending = browse::objects_head(*ctx.core->browse, std::move(r));
  head = co_await std::move(pending);
  if (!head) co_return command_error(std::move(head.error()));
  co_return browse::to_json_text(*head);
}

awaitable<CommandResult> run_buckets_get_versioning(CommandContext ctx) {
  if (!ctx.core->browse) co_return not_available(ctx.name);
  auto o = open(*ctx.request, "struct GetBucketVersioningRequest");
  if (!o) co_return bad_request(ctx, o.error());
  std::string account, bucket, err;
  if (!take(o->string("accountContextId"), account, err) || !take(o->string("bucket"), bucket, err))
    co_return bad_request(ctx, err);
  std::expected<browse::BucketVersioning, core::CoreError> state;
  auto pending = browse::buckets_get_versioning(*ctx.core->browse, std::move(account), std::move(bucket));
  state = co_await std::move(pending);
  if (!state) co_return command_error(std::move(state.error()));
  // A bare name is not valid JSON, so it is quoted to keep the rule that a successful answer is a
  // JSON value.
  co_return json::to_quoted(browse::bucket_versioning_name(*state));
}

awaitable<CommandResult> run_objects_presign_get(CommandContext ctx) {
  if (!ctx.core->browse) co_return not_available(ctx.name);
  auto o = open(*ctx.request, "struct PresignGetRequest");
  if (!o) co_return bad_request(ctx, o.error());
  browse::PresignGetRequest r;
  std::string err;
  // Only the shape is checked in this handler; the expiry is passed on without a range test here.
  if (!take(o->string("accountContextId"), r.account_context_id, err) || !take(o->string("bucket"), r.bucket, err) ||
      !take(o->string("key"), r.key, err) || !take(o->optional_u32("expiresInSecs"), r.expires_in_secs, err))
    co_return bad_request(ctx, err);
  std::expected<browse::PresignedGetUrl, core::CoreError> link;
  auto pending = browse::objects_presign_get(*ctx.core->browse, std::move(r));
  link = co_await std::move(pending);
  if (!link) co_return command_error(std::move(link.error()));
  co_return browse::to_json_text(*link);
}

}  // namespace qv::shell
