/*
 * Supplies the rewriting instruction for each tone and destination, and picks the sampling
 * temperature of a rewrite. body is a two-level switch, first on tone and then on medium, and each
 * case returns a fixed UTF-8 string. The no-argument temperature draws a random step and passes it
 * to temperature(draw), which maps the step linearly onto the tone's range. The ranges meet only
 * at their ends: professional 0.2 to 0.4, casual 0.4 to 0.6, imaginative 0.6 to 0.72.
 */
#include "vocabulary/RephraseTone.h"

#include <algorithm>
#include <random>

// The instruction of each tone for each kind of destination; the rewrite framing comes first.
QString RephraseTone::body(Medium medium) const
{
    // Every tone gives every medium a case, including unknown, so each valid pair returns text.
    // The breaks and the empty string after the switch are reached only by values outside the
    // enumerations.
    switch (m_value) {
    // Every professional body forbids invented facts; they differ by medium mainly in greeting,
    // sign-off and layout.
    case professional:
        switch (medium) {
        case Medium::email:
            // The email bodies of all three tones ask for body text only, with no Subject line.
            // This one also pins the closing to exactly "Thanks," or "Best," with nothing after
            // it, so no name or placeholder can follow.
            return QString::fromUtf8(R"kiv(Write it as a polished, professional email: a natural greeting, the body, then a brief sign-off. Diplomatic and considerate, never terse. Use short paragraphs — keep distinct ideas in their own paragraph rather than running them together. When the message covers three or more distinct requests, items, or updates, you MUST present them as a bulleted list — each on its own line starting with "- " — not as a paragraph; a single point stays as flowing prose. Keep every bullet to ONLY what was actually said — never pad a bullet with times, sub-steps, reasons, or details that weren't dictated. Write only the email body — no "Subject:" line. Omit the recipient's name if it isn't given (never "[Name]"). End with ONE short closing on its own line — exactly "Thanks," or "Best," — and nothing after it: no name, no "[Your Name]", and never invent a name. Keep all concrete details; never invent facts.)kiv");
        case Medium::message:
            // A direct message starts straight in, with no greeting, name or sign-off, and it
            // phrases requests as polite questions.
            return QString::fromUtf8(R"kiv(Write it as a warm, professional direct message (Slack/DM): one to three clear sentences. Start directly with the message — NO greeting, NO recipient name, and never a bracketed placeholder like "[Name]"; no sign-off. Ask, don't demand — frame requests deferentially ("Would it be possible to…", "Could we…") and soften with a brief courtesy. Never blunt or presumptuous. Keep all concrete details; never invent facts.)kiv");
        case Medium::chat:
            // For a chat with an assistant the text is a precise, complete request without
            // pleasantries.
            return QString::fromUtf8(R"kiv(Phrase it as a clear, well-structured request or message to an assistant: precise and complete, no pleasantries needed. Keep all concrete details; never invent facts.)kiv");
        case Medium::notes:
            // The notes bodies of all three tones favour "- " bullets with one item per line; here
            // a single short thought stays as one line of prose.
            return QString::fromUtf8(R"kiv(Write it as a tidy note to self: no greeting or sign-off. PREFER a bulleted list — put each task, item, or distinct point on its own line starting with "- "; only a single short thought stays as one line of prose. Keep it to ONLY what was actually said; never invent facts.)kiv");
        case Medium::docs:
            // The docs bodies of all three tones allow a markdown table for tabular content and a
            // bulleted list for several points, and use prose otherwise.
            return QString::fromUtf8(R"kiv(Write it as polished professional prose for a document: well-structured complete sentences, no chat conventions and no sign-off. If the content is naturally tabular — several rows sharing the same fields, or a comparison — lay it out as a simple markdown table ("| … | … |" with a header row and a "| --- |" separator); use a bulleted list for several distinct points; otherwise prose. Include ONLY what was actually said — never add outcomes, claims, or details that weren't dictated. Keep all concrete details; never invent facts.)kiv");
        case Medium::browser:
            // Browser text suits a web form or post: courteous sentences without an email
            // sign-off.
            return QString::fromUtf8(R"kiv(Write it as a clear, professional message suitable for a web form or post: complete courteous sentences, no email sign-off. Keep all concrete details; never invent facts.)kiv");
        case Medium::unknown:
            // With the destination unknown, a greeting and sign-off appear only when the text
            // reads as a standalone message.
            return QString::fromUtf8(R"kiv(Write it as a polished, professional message: courteous complete sentences, with a greeting and brief sign-off only if it reads as a standalone message. Never leave a placeholder like "[Name]". Keep all concrete details; never invent facts.)kiv");
        }
        break;
    // The casual bodies relax the register. Several of them allow an occasional emoji, while the
    // docs body rules out both emoji and chat abbreviations.
    case casual:
        switch (medium) {
        case Medium::email:
            return QString::fromUtf8(R"kiv(Write it as a friendly, casual email: a light greeting ("Hi …!"), relaxed everyday language, and a warm quick sign-off. Easygoing but still an email. Use short paragraphs, and if there are several separate points, a quick bulleted list is fine. Write only the email body — no "Subject:" line, and no "[Your Name]" placeholder. An occasional emoji is fine.)kiv");
        case Medium::message:
            // The casual message keeps the full meaning and keeps a request as a plain question.
            // It asks for whole words rather than clipped ones and bans metaphors and jokes, which
            // sets it apart from the imaginative message.
            return QString::fromUtf8(R"kiv(Write it as a quick, plain text to a friend: short, lowercase-friendly, natural contractions and the occasional emoji. No greeting or sign-off. Keep the FULL meaning intact and, if it's a request, keep it a plain clear question — do NOT answer it yourself (never add "yeah"/"yk"/"you know"). Real words only: no invented abbreviations, no chopping ("thursday" not "thurs", "minute" not "min"). Effortless and clear — no metaphors or jokes.)kiv");
        case Medium::chat:
            return QString::fromUtf8(R"kiv(Write it as a casual, direct message to an assistant: relaxed and plain, straight to the point, no formalities.)kiv");
        case Medium::notes:
            return QString::fromUtf8(R"kiv(Write it as a quick casual note to self: short, lowercase-friendly, fragments are fine, no greeting. Prefer a bulleted list — each task or item on its own line starting with "- ". Plain and effortless; keep only what was actually said.)kiv");
        case Medium::docs:
            return QString::fromUtf8(R"kiv(Write it in a relaxed, conversational register for a document: natural and friendly but in complete sentences — no chat abbreviations or emoji. If the content is naturally tabular, lay it out as a simple markdown table; use a bulleted list for several distinct points. Keep only what was actually said — never invent facts.)kiv");
        case Medium::browser:
            return QString::fromUtf8(R"kiv(Write it as a casual, friendly message for the web: short, relaxed and natural. An occasional emoji is fine.)kiv");
        case Medium::unknown:
            // The casual unknown body also bans metaphors and jokes, leaving wordplay to the
            // imaginative tone.
            return QString::fromUtf8(R"kiv(Write it as a quick, plain, casual message: relaxed and short, contractions, a casual exclamation and the occasional emoji. No formalities — ordinary and effortless, no metaphors or jokes.)kiv");
        }
        break;
    // The imaginative bodies add a flourish, and every one of them requires the concrete details
    // to stay accurate.
    case imaginative:
        switch (medium) {
        case Medium::email:
            // Unlike the other imaginative bodies, the email asks for at least one joke or
            // flourish rather than capping it at one.
            return QString::fromUtf8(R"kiv(Write it as a playful, characterful email: a fun greeting, vivid and witty prose with at least one joke or flourish, and a cheeky sign-off. Theatrical but still a readable email — short paragraphs, and a short bulleted list if there are several distinct points. Write only the email body — no "Subject:" line, and no "[Your Name]" placeholder. Keep every concrete detail accurate; never invent facts.)kiv");
        case Medium::message:
            return QString::fromUtf8(R"kiv(Write it with playful flair: ONE vivid, self-consistent metaphor or a light joke that actually makes sense, then say the real thing plainly. Fun, not random — every image must connect logically to the message, and every concrete detail (day, time, request) stays accurate and clear. Better a little witty than nonsensical. One to three lines, no greeting or sign-off.)kiv");
        case Medium::chat:
            // The chat, browser and unknown bodies also hold the length to about that of the
            // dictation, so a flourish does not grow the text.
            return QString::fromUtf8(R"kiv(Write it as a playful, colourful message to an assistant: ONE witty turn of phrase, while still getting the request across plainly. Keep it to about the length of the dictation. Keep every concrete detail accurate.)kiv");
        case Medium::notes:
            return QString::fromUtf8(R"kiv(Write it as a whimsical note to self: playful and vivid, but still legible. Prefer a bulleted list for several items — each on its own line starting with "- ". Keep every concrete detail accurate; never invent facts.)kiv");
        case Medium::docs:
            return QString::fromUtf8(R"kiv(Write it as expressive, colourful prose for a document: vivid imagery and wit in complete sentences (no chat conventions). If the content is naturally tabular, lay it out as a simple markdown table; use a bulleted list for several distinct points. Keep every concrete detail accurate; never invent facts.)kiv");
        case Medium::browser:
            return QString::fromUtf8(R"kiv(Write it as a fun, characterful message for the web: ONE flourish, not several, and no longer than the dictation. Keep every concrete detail accurate.)kiv");
        case Medium::unknown:
            // The strictest set of limits: one image only, the length kept, a question returned
            // still as a question, at most one emoji, and no invented commitment, reason or
            // detail.
            return QString::fromUtf8(R"kiv(Write it as a playful, characterful message: ONE vivid image, pun or joke that actually fits — then say the real thing plainly. Never stack several images. Keep it to about the length of the dictation: a short question stays a short question, and comes back still asking it. At most one emoji. Keep every concrete detail (times, names, requests) accurate; never invent a commitment, reason, or detail.)kiv");
        }
        break;
    }
    return QString();
}


float RephraseTone::temperature(std::uint32_t draw) const
{
    // The professional range is the default; casual and imaginative overwrite both ends.
    float low = 0.2f;
    float high = 0.4f;
    switch (m_value) {
    case professional: break;
    case casual: low = 0.4f; high = 0.6f; break;
    case imaginative: low = 0.6f; high = 0.72f; break;
    }
    // Draws above temperatureSteps are clamped to it, so any uint32 maps into the range. For
    // example, a draw of 4 000 000 000 returns high.
    const std::uint32_t step = std::min(draw, temperatureSteps);
    // The end of the range is reachable: the last step lands on it exactly.
    if (step == temperatureSteps)
        return high;
    // This is linear interpolation over 2^24 steps. Every step up to 2^24 is exactly representable
    // as a float, so the fraction is exact before the multiply. Example: casual with draw 2^23
    // gives 0.4 + 0.2 × 0.5 = 0.5.
    const float value = low + (high - low) * (static_cast<float>(step) / static_cast<float>(temperatureSteps));
    // Keeps float rounding from pushing the sum just past the top of the range.
    return std::min(value, high);
}

float RephraseTone::temperature() const
{
    // There is one engine per thread, seeded once from the system random device, so concurrent
    // calls share no generator state.
    thread_local std::mt19937 engine{std::random_device{}()};
    // Both ends are inclusive, giving temperatureSteps + 1 equally likely steps, so either end of
    // the range can be drawn.
    std::uniform_int_distribution<std::uint32_t> steps(0, temperatureSteps);
    return temperature(steps(engine));
}
