/*
 * Hands window drag events over to the runtime, with each queued handler or task holding a shared
 * pointer that keeps the hub alive until it has run.
 */
#include "shell/drag_drop/drag_drop.hpp"

#include <boost/asio/post.hpp>

namespace qv::shell {

DropRelay::DropRelay(rt::Runtime& runtime)
    : runtime_(runtime), strand_(boost::asio::make_strand(runtime.io_context())) {}

void DropRelay::hover(std::shared_ptr<core::transfer::DropHub> hub) {
  boost::asio::post(strand_, [hub = std::move(hub)] { hub->broadcast(core::transfer::DropHover{}); });
}

void DropRelay::cancelled(std::shared_ptr<core::transfer::DropHub> hub) {
  boost::asio::post(strand_, [hub = std::move(hub)] { hub->broadcast(core::transfer::DropCancelled{}); });
}

void DropRelay::dropped(std::shared_ptr<core::transfer::DropHub> hub, std::vector<std::string> paths,
                        std::uint32_t rejected) {
  std::vector<std::filesystem::path> items(paths.begin(), paths.end());
  // Spawned on the runtime and not on the strand, so its order against a Hover still queued there
  // is not fixed.
  runtime_.spawn(core::transfer::handle_window_drop(std::move(hub), std::move(items), rejected));
}

void DropRelay::on_window_event(const desktop::WindowEvent& event, std::shared_ptr<core::transfer::DropHub> hub) {
  // The handlers dereference the hub untested, so a null one must stop here.
  if (!hub) return;
  using Kind = desktop::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::DragEntered:
      return hover(std::move(hub));
    case Kind::DragLeft:
      return cancelled(std::move(hub));
    case Kind::DragDropped:
      // A drop event without its payload is ignored.
      if (event.dropped) dropped(std::move(hub), event.dropped->paths, event.dropped->rejected);
      return;
    default:
      return;
  }
}

}  // namespace qv::shell
