#include "protocol/communication.h"

CCommunication::CCommunication() : app_(nullptr) {}

CCommunication::~CCommunication() {}

void CCommunication::Initialization(COrvaControlApp* app) { app_ = app; }

void CCommunication::CloseListeningSockets() {}
