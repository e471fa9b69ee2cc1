/*
 * Maps a Gemma 4 processor configuration between JSON and its two records. `decode` parses the
 * text and fills the outer record through `fromJSON`, which reaches the image section through that
 * section's own overload; the `toJSON` pair goes the other way. Each key is spelled once in a
 * reader and once in a writer, and both must change together or a written configuration no longer
 * reads back.
 */
#include "KORVELModels/Gemma4ProcessorConfiguration.h"

namespace korvel::models {

Gemma4ProcessorConfiguration Gemma4ProcessorConfiguration::decode(std::string_view text) {
    return decodeJSONText<Gemma4ProcessorConfiguration>(text);
}

JSON toJSON(const Gemma4ImageProcessorConfiguration& value) {
    return JSONObjectWriter()
        .optional("do_resize", value.doResize)
        .optional("do_rescale", value.doRescale)
        .optional("rescale_factor", value.rescaleFactor)
        .optional("do_normalize", value.doNormalize)
        .optional("image_mean", value.imageMean)
        .optional("image_std", value.imageStd)
        .field("patch_size", value.patchSize)
        .field("pooling_kernel_size", value.poolingKernelSize)
        .optional("model_patch_size", value.modelPatchSize)
        .field("max_soft_tokens", value.maxSoftTokens)
        .take();
}

// The three required sizes default to 0 in the record. Reading them as required keeps a
// configuration that lacks one from passing as a configuration with size 0.
void fromJSON(const JSON& json, Gemma4ImageProcessorConfiguration& out) {
    const JSONObjectReader reader(json);
    reader.optional("do_resize", out.doResize);
    reader.optional("do_rescale", out.doRescale);
    reader.optional("rescale_factor", out.rescaleFactor);
    reader.optional("do_normalize", out.doNormalize);
    reader.optional("image_mean", out.imageMean);
    reader.optional("image_std", out.imageStd);
    reader.required("patch_size", out.patchSize);
    reader.required("pooling_kernel_size", out.poolingKernelSize);
    reader.optional("model_patch_size", out.modelPatchSize);
    reader.required("max_soft_tokens", out.maxSoftTokens);
}

JSON toJSON(const Gemma4ProcessorConfiguration& value) {
    return JSONObjectWriter()
        .field("processor_class", value.processorClass)
        .field("image_processor", value.imageProcessor)
        .optional("image_seq_length", value.imageSeqLength)
        .optional("audio_seq_length", value.audioSeqLength)
        .optional("audio_ms_per_token", value.audioMsPerToken)
        .optional("image_token_id", value.imageTokenID)
        .optional("audio_token_id", value.audioTokenID)
        .optional("video_token_id", value.videoTokenID)
        .optional("boi_token_id", value.boiTokenID)
        .optional("eoi_token_id", value.eoiTokenID)
        .take();
}

// Values are checked for presence and type here, not for range. An image token id of 3000000000
// fits the 64-bit field and decodes; it is refused later, when Gemma4Processor narrows its marker
// ids to 32 bits.
void fromJSON(const JSON& json, Gemma4ProcessorConfiguration& out) {
    const JSONObjectReader reader(json);
    reader.required("processor_class", out.processorClass);
    reader.required("image_processor", out.imageProcessor);
    reader.optional("image_seq_length", out.imageSeqLength);
    reader.optional("audio_seq_length", out.audioSeqLength);
    reader.optional("audio_ms_per_token", out.audioMsPerToken);
    reader.optional("image_token_id", out.imageTokenID);
    reader.optional("audio_token_id", out.audioTokenID);
    reader.optional("video_token_id", out.videoTokenID);
    reader.optional("boi_token_id", out.boiTokenID);
    reader.optional("eoi_token_id", out.eoiTokenID);
}

}  // namespace korvel::models
