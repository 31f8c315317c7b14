@echo off
rem Starts quorvantis-bridge for the host on this computer and opens its web surface in the default browser.
rem Options given to this file go to the bridge after these (a later one wins), for example:
rem   "Quorvantis Bridge.cmd" --http 0.0.0.0:5678 --token YOUR-TOKEN     (a tablet on the same network)
title Quorvantis bridge
cd /d "%~dp0"
"%~dp0quorvantis-bridge.exe" --open --http 127.0.0.1:5678 %*
if errorlevel 1 (
  echo.
  echo The bridge stopped with an error ^(see above^).
  pause
)
