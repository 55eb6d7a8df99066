// Faults the fuzz targets (fuzz/) found, replayed as ordinary tests on the
// real parts: a loopback session and the store files it writes.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/store/msg_store.h"
#include "fix/testing/files.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"

namespace fix {
namespace {

using testing::readFile;

using testing::FixPeer;
using testing::LogCapture;
using testing::SessionHarness;

// inbound_fuzzer: a TestRequest whose TestReqID holds a line feed
// ("112=TES\n1"). The Heartbeat that answers it echoes the value and is
// stored; its journal record then spans two lines, and a counterparty can
// make the journal show records that were never sent. A record must stay one
// line whatever the message holds: line breaks inside it need an escape, as
// SOH has in "^A"; they are written "^J" and "^M".
TEST(FuzzRegressions, LineBreakInAnEchoedValueStaysInsideItsRecord) {
  const std::string forged = "TES\n99|8=FIX.4.4^A35=D^A\r1";
  const std::string heartbeat =
      buildMessage("FIX.4.4", fmt::format("35=0\00149=YOFX2\00156=YOFX\00134=5\00152=20241214-16:20:41.123\001"
                                          "112={}\001",
                                          forged));
  const std::string record = MessageStore::journalRecord(5, heartbeat);
  EXPECT_EQ(record.find('\n'), record.size() - 1) << record;
  EXPECT_EQ(record.find('\r'), std::string::npos) << record;

  // End to end: the counterparty's value reaches the journal through the
  // gateway's answer, and every line of the file is one whole record.
  LogCapture log;
  testing::HarnessOptions o;
  o.timings.heartbeatInterval = std::chrono::seconds(30);  // no periodic Heartbeat in between
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->send("1", fmt::format("112={}\001", forged)));
  std::optional<std::string> hb = peer->receiveType("0");
  ASSERT_TRUE(hb);
  EXPECT_EQ(extractTag(*hb, "112"), forged);  // the answer on the wire echoes it unchanged
  h.gw->Shutdown();

  std::istringstream lines(readFile(h.dir.path() + "/YOFX2.msgs"));
  int records = 0;
  for (std::string line; std::getline(lines, line); ++records) {
    EXPECT_TRUE(line.starts_with(fmt::format("{}|8=FIX.4.4^A", records + 1))) << line;
    EXPECT_TRUE(line.ends_with("^A")) << line;
  }
  EXPECT_EQ(records, 2);  // the Logon and the Heartbeat
}

}  // namespace
}  // namespace fix
