// Intercom call control through the public header, against fake paging
// stations: every transition of the call state machine with the packets the
// stations receive and the messages the host gets.
#include <chrono>
#include <thread>

#include "lab/intercom_lab.h"

namespace {

using namespace intercom_lab;
using orva::lab::HostIp;
using orva::lab::WaitFor;

// The 0x8701 answers a station received, in order.
std::vector<Seen> Answers(Station& station) { return station.Received(kRspIntercom); }

// Checks an answer from the library's terminal to the station's port 29001.
void ExpectAnswer(const Seen& s, int intercom, int station, int code) {
  EXPECT_EQ(s.command, kRspIntercom);
  EXPECT_EQ(s.source, intercom);
  EXPECT_EQ(s.target, station);
  EXPECT_EQ(s.length, 9);
  EXPECT_EQ(s.size, 532);
  EXPECT_EQ(s.lport, 29001);
  EXPECT_EQ(s.src, HostIp(0));
  EXPECT_EQ(s.byte0, code);
  EXPECT_EQ(s.byte1, 0);
  EXPECT_EQ(s.zeroTail, 1);
}

TEST_F(IntercomLab, StationInvitesHostAcceptsStationHangsUp) {
  StartLibrary();
  ASSERT_EQ(Orva_EnableCallbackLog(1), 0);
  StartStations();
  Station& st = *station_;
  ExpectStatus(kIntercom, 3, 0);

  // Idle -> ringing: ring answer and host message 1.
  RingFromStation(st);
  ASSERT_TRUE(st.WaitCount(kRspIntercom, 1));
  std::vector<Seen> answers = Answers(st);
  ASSERT_EQ(answers.size(), 1u);
  ExpectAnswer(answers[0], kIntercom, kStation, 0);
  ExpectStatus(kIntercom, 1, kStation);
  EXPECT_TRUE(LogHas("\t=====Receive VUMA 5001 invite intercom 5500.\n"));

  // Ringing -> talking by the host: accept answer, no host message.
  EXPECT_EQ(Orva_Accept(kIntercom, kStation), 0);
  ASSERT_TRUE(st.WaitCount(kRspIntercom, 2));
  answers = Answers(st);
  ASSERT_EQ(answers.size(), 2u);
  ExpectAnswer(answers[1], kIntercom, kStation, 1);
  ExpectStatus(kIntercom, 2, kStation);
  EXPECT_TRUE(LogHas("\tOrva_Accept(5500, 5001)\n"));

  // Talking -> idle by the station: host message 2, nothing sent back.
  ASSERT_TRUE(st.Answer(kIntercom, 2));
  ASSERT_TRUE(WaitFor([] { return Events().MessageCount() >= 2; }, 3000));
  ExpectStatus(kIntercom, 3, kStation);
  EXPECT_TRUE(LogHas("\tReceive VUMA 5001 hang up intercom 5500.\n"));

  const std::vector<Message> messages = Events().Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].station, kStation);
  EXPECT_EQ(messages[0].intercom, kIntercom);
  EXPECT_EQ(messages[0].message, 1);
  EXPECT_EQ(messages[1].station, kStation);
  EXPECT_EQ(messages[1].intercom, kIntercom);
  EXPECT_EQ(messages[1].message, 2);
  EXPECT_EQ(st.Count(kRspIntercom), 2);
  EXPECT_TRUE(WaitFor(
      [] {
        const std::string log = ReadFile("orvalog/PINTERCOMMESSAGE.log");
        return log.find("\tPINTERCOMMESSAGE(5001, 5500, 1)\n") != std::string::npos &&
               log.find("\tPINTERCOMMESSAGE(5001, 5500, 2)\n") != std::string::npos;
      },
      2000, 20));
}

TEST_F(IntercomLab, HostInvitesStationAcceptsHostHangsUp) {
  StartLibrary();
  StartStations();
  Station& st = *station_;

  // Idle -> ringing by the host: 0x0701 to the station's port 28001.
  EXPECT_EQ(Orva_Invite(kIntercom, kStation), 0);
  ASSERT_TRUE(st.WaitCount(kCmdInvite, 1));
  std::vector<Seen> invites = st.Received(kCmdInvite);
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].source, kIntercom);
  EXPECT_EQ(invites[0].target, kStation);
  EXPECT_EQ(invites[0].length, 8);
  EXPECT_EQ(invites[0].size, 532);
  EXPECT_EQ(invites[0].lport, 28001);
  EXPECT_EQ(invites[0].src, HostIp(0));
  EXPECT_EQ(invites[0].byte0, 0);
  EXPECT_EQ(invites[0].zeroTail, 1);
  ExpectStatus(kIntercom, 1, kStation);
  EXPECT_EQ(Orva_Invite(kIntercom, kStation), -3);
  EXPECT_TRUE(LogHas("\tOrva_Invite(5500, 5001)\n"));

  // The station rings: a log line, nothing else.
  ASSERT_TRUE(st.Answer(kIntercom, 0));
  EXPECT_TRUE(LogHas("\tReceive VUMA 5001 ring intercom 5500\n"));
  ExpectStatus(kIntercom, 1, kStation);

  // Ringing -> talking by the station: host message 3.
  ASSERT_TRUE(st.Answer(kIntercom, 1));
  ASSERT_TRUE(WaitFor([] { return Events().MessageCount() >= 1; }, 3000));
  ExpectStatus(kIntercom, 2, kStation);
  EXPECT_EQ(Orva_Invite(kIntercom, kStation), -3);
  EXPECT_EQ(Orva_Accept(kIntercom, kStation), -3);
  // The station's accept starts the call's sender too.
  EXPECT_TRUE(WaitFor([&] { return st.AudioCount(kIntercom) >= 1; }, 5000, 20));

  // The heartbeat answer carries the call state.
  ASSERT_TRUE(st.Heartbeat(kIntercom));
  ASSERT_TRUE(st.WaitCount(kRspStatus, 1));
  std::vector<Seen> status = st.Received(kRspStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].source, kIntercom);
  EXPECT_EQ(status[0].target, kStation);
  EXPECT_EQ(status[0].length, 9);
  EXPECT_EQ(status[0].lport, 29001);
  EXPECT_EQ(status[0].byte0, 0);
  EXPECT_EQ(status[0].byte1, 1);
  EXPECT_EQ(status[0].zeroTail, 1);

  // Any -> idle by the host: two hang-ups 20 ms apart, no host message.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Orva_HangUp(kIntercom), 0);
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  EXPECT_GE(ms, 35);
  EXPECT_LT(ms, 500);
  ASSERT_TRUE(st.WaitCount(kRspIntercom, 2));
  std::vector<Seen> answers = Answers(st);
  ASSERT_EQ(answers.size(), 2u);
  ExpectAnswer(answers[0], kIntercom, kStation, 2);
  ExpectAnswer(answers[1], kIntercom, kStation, 2);
  EXPECT_GE(answers[1].t - answers[0].t, 0.015);
  EXPECT_LT(answers[1].t - answers[0].t, 0.2);
  ExpectStatus(kIntercom, 3, kStation);

  ASSERT_TRUE(st.Heartbeat(kIntercom));
  ASSERT_TRUE(st.WaitCount(kRspStatus, 2));
  status = st.Received(kRspStatus);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].byte1, 2);

  // Idle again: the host may call anew.
  EXPECT_EQ(Orva_Invite(kIntercom, kStation), 0);
  ASSERT_TRUE(st.WaitCount(kCmdInvite, 2));
  EXPECT_EQ(Events().MessageCount(), 1u);
  EXPECT_EQ(Events().Messages()[0].message, 3);
}

TEST_F(IntercomLab, SecondStationGetsRingOrBusy) {
  StartLibrary();
  StartStations(2);
  Station& first = *station_;
  Station& second = *station2_;

  // Ringing: another station's invitation is answered with ring; the peer
  // stays the first station and the host hears of the first only.
  RingFromStation(first);
  ASSERT_TRUE(second.Invite(kIntercom));
  ASSERT_TRUE(second.WaitCount(kRspIntercom, 1));
  ExpectAnswer(Answers(second)[0], kIntercom, kStation2, 0);
  ExpectStatus(kIntercom, 1, kStation);

  // The host may accept for the station of its choice.
  EXPECT_EQ(Orva_Accept(kIntercom, kStation2), 0);
  ASSERT_TRUE(second.WaitCount(kRspIntercom, 2));
  ExpectAnswer(Answers(second)[1], kIntercom, kStation2, 1);
  ExpectStatus(kIntercom, 2, kStation2);

  // Talking: the other station is told busy (hang up); the peer's own
  // invitation is ignored.
  ASSERT_TRUE(first.Invite(kIntercom));
  ASSERT_TRUE(first.WaitCount(kRspIntercom, 2));
  std::vector<Seen> answers = Answers(first);
  ASSERT_EQ(answers.size(), 2u);
  ExpectAnswer(answers[1], kIntercom, kStation, 2);
  ASSERT_TRUE(second.Invite(kIntercom));
  // A heartbeat behind the invitation: once it is answered, the invitation
  // was handled too.
  ASSERT_TRUE(second.Heartbeat(kIntercom));
  ASSERT_TRUE(second.WaitCount(kRspStatus, 1));
  EXPECT_EQ(second.Count(kRspIntercom), 2);
  ExpectStatus(kIntercom, 2, kStation2);

  // A station's hang-up idles the terminal whoever its peer was.
  ASSERT_TRUE(first.Answer(kIntercom, 2));
  ASSERT_TRUE(WaitFor([] { return Events().MessageCount() >= 2; }, 3000));
  ExpectStatus(kIntercom, 3, kStation);
  const std::vector<Message> messages = Events().Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, 1);
  EXPECT_EQ(messages[0].station, kStation);
  EXPECT_EQ(messages[1].message, 2);
  EXPECT_EQ(messages[1].station, kStation);

  // The other terminal was never touched.
  ExpectStatus(kIntercom2, 3, 0);
}

TEST_F(IntercomLab, RefusedCallsChangeNothing) {
  StartLibrary();
  StartStations();
  Station& st = *station_;

  struct {
    int result;
    int (*call)();
    const char* what;
  } cases[] = {
      {-2, [] { return Orva_Invite(kStation, kStation); }, "invite from a station id"},
      {-2, [] { return Orva_Invite(kIntercom, kIntercom2); }, "invite an intercom"},
      {-2, [] { return Orva_Invite(kIntercom, 5999); }, "invite an unregistered station"},
      {-2, [] { return Orva_Accept(4999, kStation); }, "accept on an unregistered id"},
      {-2, [] { return Orva_Accept(kIntercom, 1); }, "accept for a non-station"},
      {-2, [] { return Orva_HangUp(kStation); }, "hang up a station"},
      {-3, [] { return Orva_Accept(kIntercom, kStation); }, "accept while idle"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
  int state = 0;
  int peer = 0;
  EXPECT_EQ(Orva_GetIntercomStatus(kStation, &state, &peer), -1);
  EXPECT_EQ(Orva_GetIntercomStatus(4999, &state, &peer), -1);
  EXPECT_EQ(Orva_GetIntercomStatus(kIntercom, nullptr, &peer), -1);
  EXPECT_EQ(Orva_GetIntercomStatus(kIntercom, &state, nullptr), -1);

  // A heartbeat for a terminal without a record says idle.
  ASSERT_TRUE(st.Heartbeat(kIntercom));
  ASSERT_TRUE(st.WaitCount(kRspStatus, 1));
  EXPECT_EQ(st.Received(kRspStatus)[0].byte1, 2);

  // The station's accept for a terminal that is not ringing: a line only.
  ASSERT_TRUE(st.Answer(kIntercom, 1));
  EXPECT_TRUE(LogHas("\tReceive VUMA 5001 accept intercom 5500.\n"));
  ExpectStatus(kIntercom, 3, 0);

  // Packets naming a wrong terminal or station: error lines, no answer.
  ASSERT_TRUE(st.Invite(5999));
  EXPECT_TRUE(
      LogHas("\t*****Receive VUMA 5001 invite intercom 5999, but intercom device id is "
             "invalid.\n"));
  ASSERT_TRUE(st.Invite(kIntercom, 5003));
  EXPECT_TRUE(
      LogHas("\t*****Receive VUMA 5003 invite intercom 5500, but VUMA device id is invalid.\n"));
  ASSERT_TRUE(st.Answer(5999, 1));
  EXPECT_TRUE(
      LogHas("\t*****Receive VUMA 5001 response intercom 5999, but intercom device id is "
             "invalid.\n"));
  // An invitation claiming to come from the station on host 2 is dropped.
  ASSERT_TRUE(st.Invite(kIntercom, kStation2));
  ASSERT_TRUE(st.Heartbeat(kIntercom));
  ASSERT_TRUE(st.WaitCount(kRspStatus, 2));
  EXPECT_EQ(st.Received(kRspStatus)[1].byte1, 2);
  ExpectStatus(kIntercom, 3, 0);

  // Hanging up a terminal that never had a call: 0, an idle record with
  // peer 0, and hang-ups to id 0, which has no address.
  EXPECT_EQ(Orva_HangUp(kIntercom), 0);
  ExpectStatus(kIntercom, 3, 0);
  EXPECT_TRUE(LogHas("\tOrva_HangUp(5500)\n"));

  EXPECT_EQ(st.Count(kRspIntercom), 0);
  EXPECT_EQ(st.Count(kCmdInvite), 0);
  EXPECT_EQ(Events().MessageCount(), 0u);
  EXPECT_EQ(Occurrences(SdkLog(), "=====Receive VUMA"), 0u);
}

TEST_F(IntercomLab, WithoutCallbackEveryCallIsRefused) {
  StartLibrary(false);
  StartStations();
  Station& st = *station_;

  EXPECT_EQ(Orva_Invite(kIntercom, kStation), -1);
  EXPECT_EQ(Orva_Accept(kIntercom, kStation), -1);
  EXPECT_EQ(Orva_HangUp(kIntercom), -1);
  unsigned char pcm[16] = {0};
  EXPECT_EQ(Orva_SendIntercomAudio(kIntercom, pcm, sizeof(pcm)), -1);
  ExpectStatus(kIntercom, 3, 0);

  ASSERT_TRUE(st.Invite(kIntercom));
  EXPECT_TRUE(
      LogHas("\t*****Receive VUMA 5001 invite intercom 5500, but has not set SDK "
             "callback PINTERCOMMESSAGE.\n"));
  ASSERT_TRUE(st.Answer(kIntercom, 1));
  EXPECT_TRUE(
      LogHas("\t*****Receive VUMA 5001 response intercom 5500, but has not set SDK "
             "callback PINTERCOMMESSAGE.\n"));
  // Heartbeats are still answered.
  ASSERT_TRUE(st.Heartbeat(kIntercom));
  ASSERT_TRUE(st.WaitCount(kRspStatus, 1));
  EXPECT_EQ(st.Received(kRspStatus)[0].byte1, 2);
  EXPECT_EQ(st.Count(kRspIntercom), 0);
  ExpectStatus(kIntercom, 3, 0);

  const std::string log = SdkLog();
  EXPECT_EQ(log.find("Orva_Invite("), std::string::npos);
  EXPECT_EQ(log.find("Orva_Accept("), std::string::npos);
  EXPECT_EQ(log.find("Orva_HangUp("), std::string::npos);
}

TEST_F(IntercomLab, RingTimesOutAfterSixtySeconds) {
  StartLibrary();
  StartStations();
  Station& st = *station_;
  RingFromStation(st);
  const auto rang = std::chrono::steady_clock::now();
  ASSERT_TRUE(st.WaitCount(kRspIntercom, 1));
  // The station keeps up its heartbeats while the terminal rings.
  ASSERT_TRUE(st.Ok("{\"op\": \"heartbeats\", \"to\": \"" + HostIp(0) +
                    "\", \"intercom\": 5500, \"interval\": 7}"));

  ASSERT_TRUE(st.WaitCount(kRspIntercom, 3, 65000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - rang).count();
  EXPECT_GE(seconds, 58.9);
  EXPECT_LT(seconds, 61.5);
  std::vector<Seen> answers = Answers(st);
  ASSERT_EQ(answers.size(), 3u);
  ExpectAnswer(answers[0], kIntercom, kStation, 0);
  ExpectAnswer(answers[1], kIntercom, kStation, 2);
  ExpectAnswer(answers[2], kIntercom, kStation, 2);
  // The two hang-ups are 20 ms apart when they leave; the fake stamps them
  // when its process gets to read them, which a loaded machine can delay
  // for the first and not the second.
  EXPECT_GE(answers[2].t - answers[1].t, 0.005);
  EXPECT_LT(answers[2].t - answers[1].t, 0.2);
  ExpectStatus(kIntercom, 3, kStation);
  EXPECT_TRUE(LogHas("\tIntercom 5500 hang up for ring is timeout.\n"));
  // Only the invitation reached the host; the time-out is not repeated.
  EXPECT_EQ(Events().MessageCount(), 1u);
  const long long beats = st.Count(kRspStatus);
  ASSERT_TRUE(st.Heartbeat(kIntercom));
  ASSERT_TRUE(st.WaitCount(kRspStatus, beats + 1));
  std::vector<Seen> status = st.Received(kRspStatus, 100);
  ASSERT_GE(status.size(), 8u);
  for (const Seen& s : status) {
    // An answer crossing the time-out itself may say either.
    if (s.t > answers[1].t - 0.05 && s.t < answers[1].t + 0.05) continue;
    EXPECT_EQ(s.byte1, s.t < answers[1].t ? 0 : 2) << "heartbeat answer at " << s.t;
  }
  EXPECT_EQ(status.back().byte1, 2);
  EXPECT_EQ(st.Count(kRspIntercom), 3);
  EXPECT_EQ(Occurrences(SdkLog(), "hang up for ring is timeout."), 1u);
}

}  // namespace
