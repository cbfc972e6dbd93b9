// The host main loop: it takes one confirmed viewer after another from the one-slot hand-over
// and serves each with a peer connection of its own, through the session read loop.
#include <utility>

#include "signaling/limits.h"
#include "signaling/reports.h"
#include "signaling/transport.h"

using namespace tkrtc_signaling;

void SignalingTransport::offer_vetted(Vetted v) {
  // Confirmed directly, or after the application's decision. A connection dropped meanwhile
  // (its peer closed or fell silent while the application decided) is not handed over: it
  // would end the session being served for a viewer that is gone.
  if (!v.conn->move_to(Offered)) {
    drop_conn(v.conn->channel);
    return;
  }
  // Also ends the read loop of the viewer being served: the newer one takes over.
  const ChannelPtr replaced = handover.offer(std::move(v));
  if (replaced) drop_conn(replaced);
}

bool SignalingTransport::take_vetted(Vetted& out) { return handover.take(out); }

void SignalingTransport::run_answerer() {
  if (!listener_.start()) {
    report(TKRTC_ERR_SIGNALING, reports::kThreadFailed);
    return;
  }
  if (relay)
    link_.log(tkrtc::LogLevel::Info, "waiting for a viewer over the relay (tkrtc_feed_signal)");
  else if (host.empty())
    link_.log(tkrtc::LogLevel::Info, "listening on port %u of every address", static_cast<unsigned>(bound_port()));
  else
    link_.log(tkrtc::LogLevel::Info, "listening on %s:%u", host.c_str(), static_cast<unsigned>(bound_port()));

  bool first = true;
  while (is_running()) {
    Vetted v;
    if (!take_vetted(v)) break;
    // Dropped while it waited in the slot (its peer closed, fell silent or stopped
    // acknowledging): not served, and the secret its key claimed is not used up.
    if (!v.conn->move_to(Taken)) {
      drop_conn(v.conn->channel);
      continue;
    }

    if (!first || !link_.first_uses_existing_pc()) {
      if (first) link_.end_pc();
      if (!link_.build_pc()) {
        first = false;
        drop_conn(v.conn->channel);
        continue;
      }
    }
    first = false;

    session_.open(v.conn->channel);

    // An enrolled key becomes the connected peer; the secret its key claimed is used up.
    if (link_.serve_peer(v.key)) {
      if (relay) link_.sas(v.key, v.conn->sas);
      session_.set_pending(kMsgOffer, std::move(v.offer));
      session_.read_loop();
      session_.clear_pending();
      session_.close_conn();
      link_.peer_gone();
    } else {
      report(TKRTC_ERR_SIGNALING, reports::kGlassesRemoved);
      session_.close_conn();
    }
    link_.end_pc();
  }
  listener_.join();
}
