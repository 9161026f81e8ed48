#pragma once
// Scanners come into the database from outside; users only take them into use and release them.
#include <string>

namespace accounts {

// Sets (or, for an empty `userId`, clears) who uses the scanner, then tells every client with
// command 13 {ScannerId, UsedByUserId}. An unknown scanner id changes nothing but is still sent.
void ScannersUpdateScannerUsedByUserId(const std::string& userId, const std::string& scannerId);

}  // namespace accounts
