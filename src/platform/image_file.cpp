#include "platform/image_file.h"

#include "base/result.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

    // libpng reports errors by longjmp; everything the jump may skip is plain data, and every
    // call that can fail runs inside a function whose own frame holds nothing to destroy.
    struct Decoder {
        std::FILE* file = nullptr;
        png_structp png = nullptr;
        png_infop info = nullptr;
        char message[256] = {};
    };

    void on_error(png_structp png, png_const_charp text)
    {
        auto* decoder = static_cast<Decoder*>(png_get_error_ptr(png));
        std::snprintf(decoder->message, sizeof decoder->message, "%s", text ? text : "PNG decoding failed");
        png_longjmp(png, 1);
    }

    void on_warning(png_structp, png_const_charp) { }

    void close(Decoder& decoder)
    {
        if (decoder.png)
            png_destroy_read_struct(&decoder.png, decoder.info ? &decoder.info : nullptr, nullptr);
        decoder.png = nullptr;
        decoder.info = nullptr;
        if (decoder.file)
            std::fclose(decoder.file);
        decoder.file = nullptr;
    }

    // What the header declares, read before any transformation.
    struct Header {
        bool interlaced = false;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t pixel_bits = 0;
    };

    // Reads the header and sets the transformations to 8-bit BGRA. Interlaced files are left to
    // the caller to place pass by pass. Answers false after an error (message set).
    bool start(Decoder& decoder, Header& header)
    {
        if (setjmp(png_jmpbuf(decoder.png)))
            return false;
        png_init_io(decoder.png, decoder.file);
        png_set_sig_bytes(decoder.png, 8);
        // Screenshots are large; the size checks belong to the caller, not to libpng's defaults.
        png_set_user_limits(decoder.png, 0x7fffffff, 0x7fffffff);
        png_read_info(decoder.png, decoder.info);
        header.interlaced = png_get_interlace_type(decoder.png, decoder.info) != PNG_INTERLACE_NONE;
        header.width = png_get_image_width(decoder.png, decoder.info);
        header.height = png_get_image_height(decoder.png, decoder.info);
        header.pixel_bits = std::uint32_t { png_get_bit_depth(decoder.png, decoder.info) }
            * png_get_channels(decoder.png, decoder.info);
        // Palette and low-bit grey become 8-bit, 16-bit samples lose their low byte, alpha is
        // dropped and refilled opaque; no gamma or colour conversion is asked for.
        png_set_expand(decoder.png);
        png_set_strip_16(decoder.png);
        png_set_strip_alpha(decoder.png);
        png_set_gray_to_rgb(decoder.png);
        png_set_bgr(decoder.png);
        png_set_filler(decoder.png, 0xff, PNG_FILLER_AFTER);
        png_read_update_info(decoder.png, decoder.info);
        return true;
    }

    // Deflate codes at most 258 bytes in two bits, so no stream decompresses to more than 1032
    // times its own size: a header that declares more pixels than the file's bytes can hold is
    // refused before anything is allocated for them.
    constexpr std::uint64_t kMostDeflateRatio = 1032;

    // Whether the pixels' own bits (the least their data decompresses to) exceed what `file_bytes`
    // of deflate can hold.
    bool declares_more_than_it_holds(const Header& header, std::uint64_t file_bytes)
    {
        std::uint64_t row_bytes = std::uint64_t { header.width } * header.pixel_bits / 8;
        std::uint64_t most
            = file_bytes > UINT64_MAX / kMostDeflateRatio ? UINT64_MAX : file_bytes * kMostDeflateRatio;
        return row_bytes != 0 && header.height > most / row_bytes;
    }

    // The text libpng gives for image data that ends early, so that a refusal up front reads the
    // same as the failure it forestalls.
    constexpr const char* kNotEnoughDataMessage = "Not enough image data";

    bool read_row(Decoder& decoder, png_bytep row)
    {
        if (setjmp(png_jmpbuf(decoder.png)))
            return false;
        png_read_row(decoder.png, row, nullptr);
        return true;
    }

    std::string system_text(int error) { return std::system_category().message(error); }

    class PngImage final : public ImageFile {
    public:
        explicit PngImage(std::filesystem::path path)
            : m_path(std::move(path))
        {
        }
        ~PngImage() override { close(m_decoder); }
        PngImage(const PngImage&) = delete;
        PngImage& operator=(const PngImage&) = delete;

        Result<void> open()
        {
            close(m_decoder);
            // Non-blocking, so that a pipe or device in the file's place cannot hold the reader at
            // open; only a regular file is decoded.
            int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (fd < 0)
                return std::unexpected(system_text(errno));
            struct stat info { };
            if (::fstat(fd, &info) != 0) {
                int error = errno;
                ::close(fd);
                return std::unexpected(system_text(error));
            }
            if (!S_ISREG(info.st_mode)) {
                ::close(fd);
                return std::unexpected(
                    S_ISDIR(info.st_mode) ? system_text(EISDIR) : std::string(kNotAFileMessage));
            }
            // Reads of a regular file never wait, so the non-blocking flag is left as it is.
            m_decoder.file = ::fdopen(fd, "rb");
            if (!m_decoder.file) {
                int error = errno;
                ::close(fd);
                return std::unexpected(system_text(error));
            }
            unsigned char signature[8] = {};
            if (std::fread(signature, 1, sizeof signature, m_decoder.file) != sizeof signature
                || png_sig_cmp(signature, 0, sizeof signature) != 0) {
                if (std::ferror(m_decoder.file))
                    return std::unexpected(system_text(errno ? errno : EIO));
                return std::unexpected(std::string("The image format is not recognised"));
            }
            m_decoder.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m_decoder, on_error, on_warning);
            if (m_decoder.png)
                m_decoder.info = png_create_info_struct(m_decoder.png);
            if (!m_decoder.png || !m_decoder.info)
                return std::unexpected(system_text(ENOMEM));
            Header header;
            if (!start(m_decoder, header))
                return std::unexpected(std::string(m_decoder.message));
            m_header = header;
            m_interlaced = header.interlaced;
            m_width = png_get_image_width(m_decoder.png, m_decoder.info);
            m_height = png_get_image_height(m_decoder.png, m_decoder.info);
            m_decoded = 0;
            m_rows.clear();
            return {};
        }

        std::uint32_t width() const override { return m_width; }
        std::uint32_t height() const override { return m_height; }

        Result<std::vector<std::uint8_t>> pixels(PixelBounds bounds) override
        {
            if (std::uint64_t { bounds.x } + bounds.width > m_width
                || std::uint64_t { bounds.y } + bounds.height > m_height)
                return std::unexpected(std::string(kInvalidArgumentMessage));
            // Rows are kept from the leftmost column asked for so far; asking further left means
            // decoding the file again.
            if (m_decoder.png && m_decoded == 0) {
                m_keep_x = bounds.x;
            } else if (!m_decoder.png || bounds.x < m_keep_x) {
                TRY(open());
                m_keep_x = bounds.x;
            }
            TRY(decode_to(bounds.y + bounds.height));

            std::size_t kept = std::size_t { m_width - m_keep_x } * 4;
            std::vector<std::uint8_t> out(std::size_t { bounds.width } * bounds.height * 4);
            for (std::uint32_t r = 0; r < bounds.height; ++r) {
                const std::uint8_t* from = m_rows.data() + std::size_t { bounds.y + r } * kept
                    + std::size_t { bounds.x - m_keep_x } * 4;
                std::memcpy(out.data() + std::size_t { r } * bounds.width * 4, from,
                    std::size_t { bounds.width } * 4);
            }
            return out;
        }

    private:
        Result<void> decode_to(std::uint32_t rows)
        {
            if (rows <= m_decoded)
                return {};
            // Checked before the first rows are allocated rather than at open, so that the header
            // alone still answers the size a caller may refuse. The size now, not at open: a file
            // still being written may have grown since.
            if (m_decoded == 0) {
                struct stat now { };
                if (::fstat(::fileno(m_decoder.file), &now) != 0)
                    return std::unexpected(system_text(errno));
                if (declares_more_than_it_holds(m_header, static_cast<std::uint64_t>(now.st_size))) {
                    std::snprintf(m_decoder.message, sizeof m_decoder.message, "%s", kNotEnoughDataMessage);
                    return fail();
                }
            }
            std::size_t full = std::size_t { m_width } * 4;
            std::size_t kept = std::size_t { m_width - m_keep_x } * 4;
            std::size_t offset = std::size_t { m_keep_x } * 4;
            if (m_interlaced)
                return decode_passes(full, kept, offset);
            std::vector<std::uint8_t> row(full);
            m_rows.resize(kept * rows);
            for (; m_decoded < rows; ++m_decoded) {
                if (!read_row(m_decoder, row.data()))
                    return fail();
                std::memcpy(m_rows.data() + std::size_t { m_decoded } * kept, row.data() + offset, kept);
            }
            return {};
        }

        // Every row of an interlaced image is complete only after the last pass, so all of them are
        // decoded at once; each pass's pixels go straight to their places in the kept columns, so
        // no full-width image is held beside them.
        Result<void> decode_passes(std::size_t full, std::size_t kept, std::size_t offset)
        {
            std::vector<std::uint8_t> row(full);
            m_rows.assign(kept * m_height, 0);
            for (int pass = 0; pass < 7; ++pass) {
                std::uint32_t rows = PNG_PASS_ROWS(m_height, pass);
                std::uint32_t columns = PNG_PASS_COLS(m_width, pass);
                // libpng passes over a pass that holds no pixel.
                if (rows == 0 || columns == 0)
                    continue;
                std::uint32_t first_x = PNG_PASS_START_COL(pass);
                std::uint32_t x_shift = PNG_PASS_COL_SHIFT(pass);
                for (std::uint32_t i = 0; i < rows; ++i) {
                    if (!read_row(m_decoder, row.data()))
                        return fail();
                    std::size_t y
                        = PNG_PASS_START_ROW(pass) + (std::size_t { i } << PNG_PASS_ROW_SHIFT(pass));
                    std::uint8_t* to = m_rows.data() + y * kept;
                    for (std::uint32_t j = 0; j < columns; ++j) {
                        std::size_t x = first_x + (std::size_t { j } << x_shift);
                        if (x * 4 >= offset)
                            std::memcpy(to + x * 4 - offset, row.data() + std::size_t { j } * 4, 4);
                    }
                }
            }
            m_decoded = m_height;
            return {};
        }

        // A decoder that failed cannot go on; the next call starts again from the file.
        Result<void> fail()
        {
            std::string message = m_decoder.message;
            close(m_decoder);
            m_rows.clear();
            m_decoded = 0;
            m_keep_x = 0;
            return std::unexpected(message);
        }

        std::filesystem::path m_path;
        Decoder m_decoder;
        Header m_header;
        bool m_interlaced = false;
        std::uint32_t m_width = 0;
        std::uint32_t m_height = 0;
        std::uint32_t m_keep_x = 0;
        std::uint32_t m_decoded = 0;
        std::vector<std::uint8_t> m_rows;
    };

}

Result<std::unique_ptr<ImageFile>> open_image(const std::filesystem::path& path)
{
    auto image = std::make_unique<PngImage>(path);
    TRY(image->open());
    return image;
}

Result<void> initialize_imaging_thread()
{
    // libpng needs no per-thread set-up.
    return {};
}

}
