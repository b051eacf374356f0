// The host build's fault points (support/fault_point.h): counted, and failed
// on request (host/fault_points.h).
#pragma once

bool FaultPointFails(FaultPoint point);
bool StoreCopiesOnly();
