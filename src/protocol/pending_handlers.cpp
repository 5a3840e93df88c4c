// Handlers that the dispatch already routes to but whose subsystems are not
// built yet. Each drops its packet; whoever builds one deletes its stub here
// and defines it in the owning class's source file.
#include "vuma/vuma.h"
#include "zod/zod.h"

// Volume answers and readings.
void CZOD::ZOD_Response_AdjustVolume_V2(_vox_cmd_packet_t*) {}
void CZOD::ZOD_Response_GetVolume_V2(_vox_cmd_packet_t*) {}
void CZOD::ZOD_Response_AdjustVolume_V3(_vox_cmd_packet_t*) {}
void CZOD::ZOD_Response_GetVolume_V3(_vox_cmd_packet_t*) {}

// Paging-station client.
void CVUMA::ReceiveMonitorResponse(_vox_cmd_packet_t*, const std::string&) {}
void CVUMA::VUMA_Response_VUMAStatus(_vox_cmd_packet_t*) {}
void CVUMA::ReceivePlayPTTAUXResponse(_vox_cmd_packet_t*, const std::string&) {}
