// The child side of a two-process run: the peer connection's signalling travels as lineproto
// lines, to the parent on stdout and from it on stdin.
#pragma once

#include "lineproto.hpp"
#include "rtc.h"

#include <cstdio>
#include <functional>
#include <istream>
#include <mutex>
#include <string>

namespace stdiopeer {

// Writes one line to stdout; callbacks on several threads may call it at once.
inline void emit(const std::string &tag, const std::string &field, const std::string &text) {
  static std::mutex outMutex;
  std::lock_guard lock(outMutex);
  std::string line = lineproto::format(tag, field, text);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

// Reports the local description ("D <type> <sdp>") and each local candidate ("C <mid> <text>").
inline void reportLocalSignals(int pc) {
  rtcSetLocalDescriptionCallback(pc, [](int, const char *sdp, const char *type, void *) { emit("D", type, sdp); });
  rtcSetLocalCandidateCallback(pc, [](int, const char *cand, const char *mid, void *) { emit("C", mid, cand); });
}

// Applies the parent's "D" and "C" lines from `in` until it ends; any other line goes to
// `other`, when given.
inline void applyRemoteSignals(int pc, std::istream &in,
                               const std::function<void(const lineproto::Line &)> &other = nullptr) {
  std::string line;
  while (std::getline(in, line)) {
    lineproto::Line l;
    if (!lineproto::parse(line, l)) continue;
    if (l.tag == "D")
      rtcSetRemoteDescription(pc, l.text.c_str(), l.field.c_str());
    else if (l.tag == "C")
      rtcAddRemoteCandidate(pc, l.text.c_str(), l.field.c_str());
    else if (other)
      other(l);
  }
}

}  // namespace stdiopeer
