// Files for the media tests: the shipped fixtures in data/, and PDFs,
// camera RAWs and pictures made on the spot, each as an open descriptor.
#ifndef TESTS_MEDIA_MEDIA_FIXTURES_H_
#define TESTS_MEDIA_MEDIA_FIXTURES_H_

#include <string>
#include <vector>

namespace media_test {

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file of data/, read-only; -1 when missing.
Fd OpenData(const std::string& name);
std::string ReadData(const std::string& name);
// The bytes in an anonymous file.
Fd InMemory(const std::string& bytes);

struct Rgb {
  int r, g, b;
};

// A JPEG of width x height in `paper`, with a band of `band` along the top
// (a tenth of the height).
std::string MakeJpeg(int width, int height, Rgb paper, Rgb band);

// A PDF with one page per entry, each width x height points filled with
// its colour.
struct Page {
  int width, height;
  Rgb fill;
};
std::string MakePdf(const std::vector<Page>& pages);

// What a thumbnail decodes to.
struct Picture {
  std::string loader;
  int width = 0, height = 0;
  // The colour at (x, y), as fractions of the width and height.
  Rgb At(double x, double y) const;
  std::vector<unsigned char> pixels;  // packed RGB
};
Picture Decode(const std::string& bytes);

}  // namespace media_test

#endif  // TESTS_MEDIA_MEDIA_FIXTURES_H_
