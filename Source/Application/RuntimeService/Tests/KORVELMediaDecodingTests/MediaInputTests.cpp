/*
 * Checks that media can be opened from a file descriptor the caller keeps: reading starts at the
 * beginning wherever the offset stands, and the descriptor outlives the input. Descriptors that
 * can't be read as a file must give unreadableFile.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "KORVELMediaDecoding/FFmpegInput.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::media::test {
namespace {

using Kind = MediaDecodingError::Kind;

TEST(MediaInput, OverADescriptorReadsTheFileFromItsStartAndLeavesTheDescriptorOpen) {
    korvel::test::TemporaryFolder folder;
    writeAudio(folder / "tone.wav", {.sampleRate = 8000, .channels = 1, .seconds = 1});
    const int descriptor = ::open((folder / "tone.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    // Leaves the offset at the end, where a plain read would return nothing.
    ASSERT_GT(::lseek(descriptor, 0, SEEK_END), 0);
    {
        // No name: the format is recognised from the bytes.
        detail::MediaInput input(descriptor, "");
        const int stream = input.firstStream(AVMEDIA_TYPE_AUDIO);
        ASSERT_GE(stream, 0);
        EXPECT_EQ(input.format()->streams[stream]->codecpar->sample_rate, 8000);
        EXPECT_LT(input.firstStream(AVMEDIA_TYPE_VIDEO), 0);
    }
    char byte = 0;
    // Runs after the input is destroyed, so it fails if the destructor closed the descriptor. A
    // WAV file begins with "RIFF".
    EXPECT_EQ(::pread(descriptor, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'R');
    ::close(descriptor);

    EXPECT_EQ(korvel::test::thrownError<MediaDecodingError>([] { detail::MediaInput(-1, "x.wav"); })->kind(), Kind::unreadableFile);
    // A directory opens without error but can't be read as a file.
    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(korvel::test::thrownError<MediaDecodingError>([&] { detail::MediaInput(directory, "x.wav"); })->kind(),
              Kind::unreadableFile);
    ::close(directory);
}

}  // namespace
}  // namespace korvel::media::test
