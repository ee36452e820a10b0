#!/usr/bin/env bash
# Restores the WebView2 SDK (NuGet package Microsoft.Web.WebView2: its C++ headers and the loader)
# into a cache outside the source tree, with the dotnet client, and prints the folder of its native
# files (include/, x64/). Nothing of the SDK goes into the repository. A cache that already holds
# the version is used as it is, without dotnet or the network.
#   scripts/webview2-sdk.sh            restore when needed, print the native folder
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(tr -d '[:space:]' < scripts/webview2-sdk.version)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/tidewell-launcher/nuget"
native="$cache/packages/microsoft.web.webview2/$version/build/native"

if [ ! -f "$native/include/WebView2.h" ] || [ ! -f "$native/x64/WebView2Loader.dll" ]; then
    command -v dotnet >/dev/null || { echo "webview2-sdk: the dotnet client is needed to restore the SDK" >&2; exit 1; }
    echo "webview2-sdk: restoring Microsoft.Web.WebView2 $version into $cache" >&2
    mkdir -p "$cache/restore"
    # A throw-away project whose only purpose is the package reference; restore needs nothing else.
    cat > "$cache/restore/webview2-sdk.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$version" /></ItemGroup>
</Project>
PROJECT
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
        dotnet restore "$cache/restore/webview2-sdk.csproj" --packages "$cache/packages" --verbosity quiet >&2
    [ -f "$native/include/WebView2.h" ] || { echo "webview2-sdk: the package has no $native/include/WebView2.h" >&2; exit 1; }
fi
echo "$native"
