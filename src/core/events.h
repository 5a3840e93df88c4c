#pragma once

class COrvaControlApp;

// Starts the station event threads, detached.
void StartEventThreads(COrvaControlApp* app);
