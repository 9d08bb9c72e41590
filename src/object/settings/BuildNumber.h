#pragma once
// The program's build number: logged at start-up, written as the setup version
// of the binary setup file and given in the meter-readout identification.

unsigned int GetBuildNumber();
