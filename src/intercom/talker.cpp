#include "intercom/talker.h"

CTALKER::CTALKER() : app_(nullptr) {}

CTALKER::~CTALKER() {}

void CTALKER::Initialization(COrvaControlApp* app) { app_ = app; }

void CTALKER::CloseListeningSockets() {}
