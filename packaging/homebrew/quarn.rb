# Homebrew formula for quarn (macOS). Fill in url and sha256 for a release
# tarball (`shasum -a 256 quarn-<version>.tar.gz`).
class Quarn < Formula
  desc "Command-line glue for coding-agent sessions on a Forgejo repository"
  homepage "https://forgejo.zembrook.example/zembrook/quarn"
  url "https://forgejo.zembrook.example/zembrook/quarn/archive/v0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "pkg-config" => :build
  depends_on "boost" => :build
  depends_on "cpp-httplib" => :build
  depends_on "curl"
  depends_on "fmt"
  depends_on "nlohmann-json"
  depends_on "openssl@3"
  depends_on "yaml-cpp"
  depends_on "zstd"

  def install
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *std_cmake_args,
           "-DQUARN_BUILD_TESTS=OFF"
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    assert_match "quarn version #{version}", shell_output("#{bin}/quarn --version")
  end
end
