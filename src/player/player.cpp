#include "player/player.h"

CPlayer::CPlayer() : app_(nullptr) {}

CPlayer::~CPlayer() {}

void CPlayer::Initialization(COrvaControlApp* app) { app_ = app; }
