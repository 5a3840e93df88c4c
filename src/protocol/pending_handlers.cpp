// Handlers that the dispatch already routes to but whose subsystems are not
// built yet. Each drops its packet; whoever builds one deletes its stub here
// and defines it in the owning class's source file.
#include "vuma/vuma.h"
#include "zod/zod.h"


// Virtual station server.
void CZOD::ReceiveCloseAudioResponse(_vox_cmd_packet_t*, const std::string&) {}
void CZOD::ReceiveCloseZoneResponse(_vox_cmd_packet_t*, const std::string&) {}
void CZOD::ReceiveHandshake(_vox_cmd_packet_t*, const std::string&) {}
void CZOD::ReceiveGetVersion(_vox_cmd_packet_t*, const std::string&) {}
void CZOD::ReceivePlayTaskResponse(_vox_cmd_packet_t*, const std::string&) {}
void CZOD::ReceiveGetMulticastIP(_vox_cmd_packet_t*, const std::string&) {}
void CZOD::ReceiveAddTaskExtend(_vox_cmd_packet_t*, const std::string&) {}
void CZOD::ReceiveDelTaskExtend(_vox_cmd_packet_t*, const std::string&) {}

