/*
 * Turns the page's transfer commands into calls on the core service's queue, and the outcomes into
 * JSON text or a command error. A command with a request goes through its reader, the queue test
 * and the queue function, in that order. Enqueue commands then answer with a list of transfers,
 * while steering commands answer null. The subscription also leaves a channel with the queue,
 * through which later events reach the page. No state is kept here: the queue, the grants and the
 * copy plans all belong to the core service.
 */
#include "shell/commands/transfer_commands.hpp"

#include "core/transfer/queue/enqueue.hpp"
#include "core/transfer/queue/json.hpp"
#include "core/transfer/queue/queue.hpp"
#include "core/transfer/queue/requests.hpp"

namespace qv::shell {
namespace {

namespace transfer = core::transfer;
using boost::asio::awaitable;

// One page channel as a subscriber of the transfers channel: each event as its JSON text,
// written once for all the channels that hear it.
class ChannelSubscriber final : public transfer::TransferSubscriber {
 public:
  // The channel must not be null, since sending dereferences it untested.
  explicit ChannelSubscriber(desktop::ChannelPtr channel) : channel_(std::move(channel)) {}
  // The channel's own result goes back to the publisher, which can tell from it whether this send
  // worked.
  bool send(const transfer::PublishedEvent& event) override { return channel_->send(*event.json()); }

 private:
  desktop::ChannelPtr channel_;
};

// Shared ending of the three enqueue commands: an error becomes a command error, and success
// becomes the serialized list.
CommandResult answer(transfer::EnqueueResult result) {
  if (!result) return command_error(std::move(result.error()));
  return transfer::serialize_transfer_list(*result);
}

// Ending for operations that succeed without a value; the page then gets the JSON text null.
CommandResult null_or_error(std::expected<void, core::CoreError> done) {
  if (!done) return command_error(std::move(done.error()));
  return std::string("null");
}

using Steer = std::expected<void, core::CoreError> (*)(transfer::TransferQueue&, const std::string&);

// Every command reads its request before it looks for the queue, so a malformed request is
// refused the same way on every core service.
CommandResult steer(const CommandContext& ctx, Steer fn) {
  auto id = transfer::read_transfer_ref(*ctx.request);
  if (!id) return bad_request(ctx, id.error());
  if (!ctx.core->transfers) return not_available(ctx.name);
  // The function pointer is the only thing that differs between pause, resume, cancel and retry,
  // so a new steering function must take the queue and one transfer id to fit here.
  return null_or_error(fn(*ctx.core->transfers, *id));
}

}  // namespace

awaitable<CommandResult> run_transfers_subscribe(CommandContext ctx) {
  if (!ctx.core->transfers) co_return not_available(ctx.name);
  // One call both registers the channel and returns the list the page starts from. With two
  // separate calls, a change between them could be missed or seen twice.
  auto snapshot =
      transfer::subscribe_transfers(*ctx.core->transfers, std::make_shared<ChannelSubscriber>(ctx.on_event));
  co_return transfer::serialize_transfer_list(snapshot);
}

awaitable<CommandResult> run_transfers_enqueue_upload(CommandContext ctx) {
  auto request = transfer::read_enqueue_upload_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  if (!ctx.core->transfers) co_return not_available(ctx.name);
  transfer::EnqueueResult result;
  // The queue is handed over as the pointer itself, not as a reference, and the request is moved
  // in, because this work is awaited. The request must not be used afterwards.
  auto enqueue =
      transfer::enqueue_upload(ctx.core->transfers, ctx.core->local_files->grant_store(), std::move(*request));
  result = co_await std::move(enqueue);
  co_return answer(std::move(result));
}

awaitable<CommandResult> run_transfers_enqueue_download(CommandContext ctx) {
  auto request = transfer::read_enqueue_download_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  if (!ctx.core->transfers) co_return not_available(ctx.name);
  transfer::EnqueueResult result;
  // Same path as the upload, with the same grant store; only the reader and the queue function
  // differ.
  auto enqueue =
      transfer::enqueue_download(ctx.core->transfers, ctx.core->local_files->grant_store(), std::move(*request));
  result = co_await std::move(enqueue);
  co_return answer(std::move(result));
}

awaitable<CommandResult> run_transfers_enqueue_copy(CommandContext ctx) {
  auto request = transfer::read_enqueue_copy_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  if (!ctx.core->transfers) co_return not_available(ctx.name);
  // A copy draws on the stored copy plans instead of file grants. It finishes without suspending,
  // so plain references are enough.
  co_return answer(transfer::enqueue_copy(*ctx.core->transfers, *ctx.core->copy_plans, *request));
}

// The steering helper is an ordinary function that is done before the coroutine returns, so
// lending it the context by reference is sound.
awaitable<CommandResult> run_transfers_pause(CommandContext ctx) { co_return steer(ctx, transfer::pause_transfer); }
awaitable<CommandResult> run_transfers_resume(CommandContext ctx) { co_return steer(ctx, transfer::resume_transfer); }
awaitable<CommandResult> run_transfers_cancel(CommandContext ctx) { co_return steer(ctx, transfer::cancel_transfer); }
awaitable<CommandResult> run_transfers_retry(CommandContext ctx) { co_return steer(ctx, transfer::retry_transfer); }

awaitable<CommandResult> run_transfers_clear_finished(CommandContext ctx) {
  if (!ctx.core->transfers) co_return not_available(ctx.name);
  // No result is looked at, so with a queue present the answer is null even when nothing was
  // finished.
  transfer::clear_finished_transfers(*ctx.core->transfers);
  co_return std::string("null");
}

awaitable<CommandResult> run_transfers_resolve_conflict(CommandContext ctx) {
  auto request = transfer::read_resolve_conflict_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  if (!ctx.core->transfers) co_return not_available(ctx.name);
  // Does not go through the steering helper because the queue needs the whole parsed request, not
  // just a transfer id.
  co_return null_or_error(transfer::resolve_conflict(*ctx.core->transfers, *request));
}

}  // namespace qv::shell
