#include "monitor/monitor.h"

CMonitor::CMonitor() : app_(nullptr) {}

CMonitor::~CMonitor() {}

void CMonitor::Initialization(COrvaControlApp* app) { app_ = app; }
