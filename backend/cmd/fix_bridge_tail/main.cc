// fix_bridge_tail: reads what the bridge published, through a durable pull
// consumer, the way a consumer on another machine would.
//
//   fix_bridge_tail [--url URL] [--stream NAME] [--durable NAME] [--count N] [--wait SECONDS] SUBJECT
//
// SUBJECT may use wildcards ("fix.YOFX2.md.*", "fix.exec") within one of the
// bridge's two streams. The consumer `--durable` (default "tail") is created
// on the stream (default: the one that takes SUBJECT, as the server tells)
// with that filter when missing, and reused when it exists, so a second run
// goes on where the first stopped. Each message is printed as one line
// "<stream sequence> <subject> <JSON body>" and acknowledged after printing.
// It stops after --count messages, or after --wait seconds without one
// (default: runs until SIGINT or SIGTERM).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nats/nats.h>

namespace {

std::atomic<bool> stopping{false};
void onSignal(int) { stopping.store(true); }

int usage() {
  fmt::print(stderr,
             "usage: fix_bridge_tail [--url URL] [--stream NAME] [--durable NAME] [--count N] [--wait SECONDS] "
             "SUBJECT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "nats://127.0.0.1:4222", stream, durable = "tail", subject;
  long long count = -1, waitSeconds = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 < argc && a == "--url") {
      url = argv[++i];
    } else if (i + 1 < argc && a == "--stream") {
      stream = argv[++i];
    } else if (i + 1 < argc && a == "--durable") {
      durable = argv[++i];
    } else if (i + 1 < argc && a == "--count") {
      count = std::atoll(argv[++i]);
    } else if (i + 1 < argc && a == "--wait") {
      waitSeconds = std::atoll(argv[++i]);
    } else if (!a.starts_with("--") && subject.empty()) {
      subject = a;
    } else {
      return usage();
    }
  }
  if (subject.empty()) return usage();
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);

  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
  if (s == NATS_OK) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    if (!stream.empty()) so.Stream = stream.c_str();
    so.Config.AckPolicy = js_AckExplicit;
    s = js_PullSubscribe(&sub, js, subject.c_str(), durable.c_str(), nullptr, &so, &jerr);
  }
  int status = 0;
  if (s != NATS_OK) {
    const char* last = nats_GetLastError(nullptr);
    fmt::print(stderr, "fix_bridge_tail: {} ({})\n", natsStatus_GetText(s), last != nullptr ? last : "");
    status = 1;
  }
  long long seen = 0;
  long long quietMs = 0;
  while (status == 0 && !stopping.load() && (count < 0 || seen < count)) {
    natsMsgList list{};
    const int batch = count < 0 ? 256 : static_cast<int>(std::min<long long>(256, count - seen));
    s = natsSubscription_Fetch(&list, sub, batch, 500, &jerr);
    if (s == NATS_TIMEOUT) {
      quietMs += 500;
      if (waitSeconds >= 0 && quietMs >= waitSeconds * 1000) break;
      continue;
    }
    if (s != NATS_OK) {
      fmt::print(stderr, "fix_bridge_tail: fetch: {}\n", natsStatus_GetText(s));
      status = 1;
      break;
    }
    quietMs = 0;
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      jsMsgMetaData* meta = nullptr;
      uint64_t seq = 0;
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
        seq = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
      fmt::print("{} {} {}\n", seq, natsMsg_GetSubject(m),
                 std::string_view(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))));
      (void)natsMsg_Ack(m, nullptr);
      ++seen;
    }
    std::fflush(stdout);
    natsMsgList_Destroy(&list);
  }
  if (sub != nullptr) natsSubscription_Destroy(sub);
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) {
    natsConnection_Flush(nc);  // the last acknowledgements
    natsConnection_Destroy(nc);
  }
  nats_Close();
  return status;
}
