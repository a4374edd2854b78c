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

    // Reads the header and sets the transformations to 8-bit BGRA. Answers the number of
    // interlace passes, or 0 after an error (message set).
    int start(Decoder& decoder)
    {
        if (setjmp(png_jmpbuf(decoder.png)))
            return 0;
        png_init_io(decoder.png, decoder.file);
        png_set_sig_bytes(decoder.png, 8);
        // Screenshots are large; the size checks belong to the caller, not to libpng's defaults.
        png_set_user_limits(decoder.png, 0x7fffffff, 0x7fffffff);
        png_read_info(decoder.png, decoder.info);
        // Palette and low-bit grey become 8-bit, 16-bit samples lose their low byte, alpha is
        // dropped and refilled opaque; no gamma or colour conversion is asked for.
        png_set_expand(decoder.png);
        png_set_strip_16(decoder.png);
        png_set_strip_alpha(decoder.png);
        png_set_gray_to_rgb(decoder.png);
        png_set_bgr(decoder.png);
        png_set_filler(decoder.png, 0xff, PNG_FILLER_AFTER);
        int passes = png_set_interlace_handling(decoder.png);
        png_read_update_info(decoder.png, decoder.info);
        return passes;
    }

    bool read_row(Decoder& decoder, png_bytep row)
    {
        if (setjmp(png_jmpbuf(decoder.png)))
            return false;
        png_read_row(decoder.png, row, nullptr);
        return true;
    }

    bool read_all(Decoder& decoder, png_bytepp rows)
    {
        if (setjmp(png_jmpbuf(decoder.png)))
            return false;
        png_read_image(decoder.png, rows);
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
            m_passes = start(m_decoder);
            if (m_passes == 0)
                return std::unexpected(std::string(m_decoder.message));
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
            std::size_t full = std::size_t { m_width } * 4;
            std::size_t kept = std::size_t { m_width - m_keep_x } * 4;
            std::size_t offset = std::size_t { m_keep_x } * 4;
            if (m_passes > 1) {
                // Interlaced rows are complete only after the last pass: decode the whole image.
                std::vector<std::uint8_t> image(full * m_height);
                std::vector<png_bytep> pointers(m_height);
                for (std::uint32_t r = 0; r < m_height; ++r)
                    pointers[r] = image.data() + std::size_t { r } * full;
                if (!read_all(m_decoder, pointers.data()))
                    return fail();
                m_rows.resize(kept * m_height);
                for (std::uint32_t r = 0; r < m_height; ++r)
                    std::memcpy(m_rows.data() + std::size_t { r } * kept, pointers[r] + offset, kept);
                m_decoded = m_height;
                return {};
            }
            std::vector<std::uint8_t> row(full);
            m_rows.resize(kept * rows);
            for (; m_decoded < rows; ++m_decoded) {
                if (!read_row(m_decoder, row.data()))
                    return fail();
                std::memcpy(m_rows.data() + std::size_t { m_decoded } * kept, row.data() + offset, kept);
            }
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
        int m_passes = 0;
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
