// The threaded entry points and the model's steps built on the vector kernels, against float64
// references.
#include "speech/whisper/TensorMath.h"

#include "KernelTestData.h"
#include "WhisperFixtures.h"
#include "modelfiles/SafeTensorsFile.h"
#include "speech/whisper/LocalWhisperInstance.h"
#include "speech/whisper/ThreadPool.h"
#include "speech/whisper/VectorKernels.h"
#include "speech/whisper/WhisperModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using KernelTestData::exactDot;
using KernelTestData::HalfWeights;
using KernelTestData::randomVector;

// A model small enough to run in a test, with a full-length audio window.
WhisperDimensions smallDecoderDimensions()
{
    WhisperDimensions dims;
    // 80 mel bins match the 80 x 3000 mel inputs of the tests below.
    dims.nMels = 80;
    // 1500 audio positions give the full-length encoder window that the attention paths are tested
    // on.
    dims.audioContext = 1500;
    dims.textContext = 32;
    // A width of 128 split over 2 heads gives heads 64 wide.
    dims.width = 128;
    dims.encoderLayers = 1;
    dims.encoderHeads = 2;
    dims.encoderFfn = 256;
    dims.decoderLayers = 2;
    dims.decoderHeads = 2;
    dims.decoderFfn = 256;
    // With 300 tokens, every id fed below (at most 200) is in range.
    dims.vocabularySize = 300;
    return dims;
}

}  // namespace

TEST(MatrixVector, LinearOfFewRowsSplitAcrossThreadsMatchesExactProduct)
{
    ThreadPool pool(3);
    std::mt19937 rng(11);
    // Rows 1 to 5 sit in the few-row range. 67 inputs and 1001 outputs are odd, so they leave a
    // remainder for any power-of-two block.
    for (const int rows : {1, 2, 3, 5}) {
        const int in = 67, out = 1001;
        const std::vector<float> x = randomVector(rng, size_t(rows) * in);
        const std::vector<float> w = randomVector(rng, size_t(out) * in);
        const std::vector<float> bias = randomVector(rng, size_t(out));
        // The output starts as NaN, so any value the kernel never writes fails the comparison.
        std::vector<float> y(size_t(rows) * out, NAN);
        // Weights hold one row per output: y[r][c] is the dot of x row r with w row c, plus
        // bias[c].
        TensorMath::linear(pool, x.data(), rows, in, w.data(), bias.data(), out, y.data());
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < out; ++c)
                ASSERT_NEAR(y[size_t(r) * out + c], exactDot(x.data() + size_t(r) * in, w.data() + size_t(c) * in, in) + bias[size_t(c)], 1e-4)
                    << "row " << r << " column " << c;
    }
}

TEST(HalfWeights, ManyRowProductMatchesExactProduct)
{
    // Shapes cross the panels the weights are widened in (128 columns, 512 deep) with remainders,
    // on one thread and split across three.
    struct Case {
        int rows, in, out;
        bool bias;
    };
    const Case cases[] = {{5, 7, 3, true},       {37, 513, 129, true},  {70, 1100, 300, false},
                          {129, 384, 384, true}, {6, 1536, 257, true}, {200, 96, 1001, false}, {2, 77, 130, true}};
    std::mt19937 rng(13);
    for (const int threads : {1, 3}) {
        ThreadPool pool(threads);
        for (const Case& c : cases) {
            // The reference uses the floats the half values stand for exactly, so only the
            // kernel's own arithmetic error is measured, not the rounding to half.
            const HalfWeights hw(rng, size_t(c.out) * c.in);
            const std::vector<uint16_t>& w = hw.w;
            const std::vector<float>& exactW = hw.exactW;
            const std::vector<float> x = randomVector(rng, size_t(c.rows) * c.in);
            const std::vector<float> bias = randomVector(rng, size_t(c.out));
            std::vector<float> y(size_t(c.rows) * c.out, NAN);
            // With no bias the kernel gets nullptr, and the reference adds 0.
            TensorMath::linearHalf(pool, x.data(), c.rows, c.in, w.data(), c.bias ? bias.data() : nullptr, c.out, y.data());
            for (int r = 0; r < c.rows; ++r)
                for (int o = 0; o < c.out; ++o) {
                    const double expected = exactDot(x.data() + size_t(r) * c.in, exactW.data() + size_t(o) * c.in, c.in)
                        + (c.bias ? bias[size_t(o)] : 0.0);
                    // The tolerance grows with the square root of the depth: for in = 1100 it is
                    // 2e-5 x 33.17 + 1e-6, about 6.6e-4.
                    ASSERT_NEAR(y[size_t(r) * c.out + o], expected, 2e-5 * std::sqrt(double(c.in)) + 1e-6)
                        << c.rows << "x" << c.in << "x" << c.out << " on " << threads << " threads, row " << r
                        << " column " << o;
                }
        }
    }
}

TEST(HalfWeights, HalfCheckpointKeepsMatricesUnexpandedInTheFile)
{
    // An F16 checkpoint's matrices (projections, convolutions, token embedding) are read in place
    // at two bytes a value; only the small vectors and the position tables are widened into the
    // model's own memory. A BF16 checkpoint is widened throughout.
    for (const char* name : {"tiny-en-f16", "tiny-multi-bf16"}) {
        SCOPED_TRACE(name);
        const QString folder = WhisperFixtures::folder(QString::fromLatin1(name));
        const SafeTensorsFile file(folder + QStringLiteral("/model.safetensors"));
        // asFloats counts the bytes of every tensor as float32. matrixValues counts F16 elements
        // of tensors with two or more dimensions, leaving out the position tables.
        size_t asFloats = 0, matrixValues = 0;
        for (const std::string& tensor : file.names()) {
            const SafeTensorsFile::Tensor* t = file.find(tensor);
            asFloats += size_t(t->elementCount()) * sizeof(float);
            // Position tables are two-dimensional but are excluded by name, as the model widens
            // them.
            const bool matrix = t->shape.size() >= 2 && tensor.find("embed_positions") == std::string::npos;
            if (matrix && t->dtype == SafeTensorsFile::DType::F16)
                matrixValues += size_t(t->elementCount());
        }
        const auto instance = LocalWhisperInstance::load(folder, 1);
        const bool half = std::string(name) == "tiny-en-f16";
        // The BF16 fixture has no F16 matrices, so both byte counts must equal asFloats there.
        EXPECT_EQ(matrixValues > 0, half);
        // Each matrix value kept in the file costs 2 bytes instead of 4, hence 2 bytes fewer per
        // value.
        EXPECT_EQ(instance->model().parameterBytes(), asFloats - matrixValues * 2);
        // The model's own memory holds none of those values, so all 4 bytes of each are left out.
        EXPECT_EQ(instance->model().ownedParameterBytes(), asFloats - matrixValues * 4);
    }
}

TEST(Activation, GeluThroughTheThreadedEntryMatchesExactErf)
{
    // Through the threaded entry point, whose pieces leave tails for the vector loop.
    ThreadPool pool(3);
    // 200003 is odd, so splitting it across three threads leaves tails that the vector loop must
    // handle.
    std::vector<float> big(200003);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = float(i % 1000) * 0.01f - 5.0f;
    std::vector<float> out = big;
    // The activation is applied in place, which is why out starts as a copy of the input.
    TensorMath::gelu(pool, out.data(), long(out.size()));
    for (size_t i = 0; i < big.size(); ++i)
        ASSERT_NEAR(out[i], 0.5 * big[i] * (1.0 + std::erf(big[i] / std::sqrt(2.0))), 2e-6) << "index " << i;
}

TEST(Activation, LayerNormSplitAcrossThreadsMatchesExact)
{
    ThreadPool pool(3);
    std::mt19937 rng(17);
    const int rows = 301, width = 257;
    std::vector<float> x = randomVector(rng, size_t(rows) * width);
    for (float& v : x)
        v = v * 3.0f + 10.0f;  // an offset that a naive one-pass variance would lose
    const std::vector<float> gamma = randomVector(rng, size_t(width));
    const std::vector<float> beta = randomVector(rng, size_t(width));
    std::vector<float> y(x.size(), NAN);
    TensorMath::layerNorm(pool, x.data(), rows, width, gamma.data(), beta.data(), y.data());
    for (int r = 0; r < rows; ++r) {
        const float* in = x.data() + size_t(r) * width;
        // The reference takes the mean first, then sums squared deviations from it (two passes, in
        // double), so the +10 offset costs no precision.
        double mean = 0.0, var = 0.0;
        for (int i = 0; i < width; ++i)
            mean += in[i];
        mean /= width;
        for (int i = 0; i < width; ++i)
            var += (in[i] - mean) * (in[i] - mean);
        var /= width;
        for (int i = 0; i < width; ++i) {
            // The epsilon 1e-5 goes inside the square root, next to the variance.
            const double expected = (in[i] - mean) / std::sqrt(var + 1e-5) * gamma[size_t(i)] + beta[size_t(i)];
            // The tolerance is relative, 1e-5 x (1 + |expected|), since gamma and beta can stretch
            // the values.
            ASSERT_NEAR(y[size_t(r) * width + i], expected, 1e-5 * (1.0 + std::abs(expected))) << "row " << r << " column " << i;
        }
    }
}

TEST(Attention, MatchesExactSoftmaxWeightedSumForOneQueryAndForBlocks)
{
    // One query (decoding) is cut into key chunks across threads and merged; many queries run in
    // blocks with the causal limit. Both against a float64 evaluation.
    struct Case {
        int tq, tk, width, heads, causalOffset, threads;
    };
    // Fields: tq queries, tk keys, width, heads, causalOffset (-1 means no causal limit) and
    // thread count.
    const Case cases[] = {{1, 1, 384, 6, -1, 1},   {1, 7, 384, 6, -1, 3},      {1, 1500, 384, 6, -1, 1},
                          {1, 1500, 384, 6, -1, 8}, {1, 1500, 96, 1, -1, 8},    {1, 4097, 64, 1, -1, 40},
                          {1, 300, 384, 6, 120, 4}, {1, 449, 768, 12, -1, 5},   {5, 40, 384, 6, 35, 3},
                          {70, 1500, 384, 6, -1, 4}, {70, 80, 384, 6, 10, 2},
                          // heads 40 wide leave a partial vector; over 32 threads one head at a time
                          {1, 1500, 120, 3, -1, 8}, {1, 300, 120, 3, 100, 3}, {1, 2, 120, 3, -1, 1},
                          {1, 700, 120, 3, -1, 40}, {1, 33, 16, 2, -1, 2},
                          // heads of 64 in groups of four and a rest, rows past the last 16-row block
                          {1, 1503, 768, 12, -1, 1}, {1, 45, 448, 7, -1, 1}, {1, 19, 128, 1, -1, 1}};
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        ThreadPool pool(c.threads);
        std::vector<float> q = randomVector(rng, size_t(c.tq) * c.width);
        // Keys scaled up so the softmax is peaked and chunks differ in their maxima.
        std::vector<float> k = randomVector(rng, size_t(c.tk) * c.width);
        for (float& x : k)
            x *= 3.0f;
        const std::vector<float> v = randomVector(rng, size_t(c.tk) * c.width);
        std::vector<float> out(size_t(c.tq) * c.width, NAN);
        // Queries, keys and values are row-major with all heads side by side in each row, and head
        // h takes columns h*hd to h*hd + hd - 1.
        TensorMath::attention(pool, q.data(), c.tq, k.data(), v.data(), c.tk, c.width, c.heads, c.causalOffset, out.data());
        // The head width is width divided by heads, so 384 over 6 gives 64.
        const int hd = c.width / c.heads;
        for (int i = 0; i < c.tq; ++i)
            for (int h = 0; h < c.heads; ++h) {
                // Query i sees keys up to causalOffset + i, capped at tk. With offset 35, tq 5 and
                // tk 40, query 0 sees 36 keys and query 4 sees all 40.
                const int visible = c.causalOffset >= 0 ? std::min(c.tk, c.causalOffset + i + 1) : c.tk;
                std::vector<double> score(static_cast<size_t>(visible));
                for (int j = 0; j < visible; ++j)
                    score[size_t(j)] = exactDot(q.data() + size_t(i) * c.width + h * hd, k.data() + size_t(j) * c.width + h * hd, hd)
                        / std::sqrt(double(hd));
                // The largest score is subtracted before exp so the peaked scores from the scaled
                // keys cannot overflow.
                const double top = *std::max_element(score.begin(), score.end());
                double total = 0.0;
                for (double& s : score)
                    total += s = std::exp(s - top);
                for (int e = 0; e < hd; ++e) {
                    double expected = 0.0;
                    for (int j = 0; j < visible; ++j)
                        expected += score[size_t(j)] / total * v[size_t(j) * c.width + h * hd + e];
                    // Output element e of head h is the softmax-weighted sum of the values' column
                    // h*hd + e.
                    ASSERT_NEAR(out[size_t(i) * c.width + h * hd + e], expected, 2e-5)
                        << "tq " << c.tq << " tk " << c.tk << " heads " << c.heads << " threads " << c.threads << " query " << i
                        << " head " << h << " element " << e;
                }
            }
    }
}

TEST(MatrixVector, SeveralProductsOfTheSameRowsSharingOneSplitMatchExact)
{
    // Half and float weights mixed, output widths that end mid-block, more products than one
    // hand-off takes, on one thread and across three.
    std::mt19937 rng(29);
    const int in = 83;
    for (const int threads : {1, 3}) {
        ThreadPool pool(threads);
        for (const int rows : {1, 4}) {
            const std::vector<float> x = randomVector(rng, size_t(rows) * in);
            // Widths such as 17, 33 and 129 end mid-block, and ten products are more than one
            // hand-off takes.
            const int outs[] = {384, 17, 1, 250, 33, 16, 1000, 5, 64, 129};
            std::vector<std::vector<float>> weights, exactWeights, biases, results;
            std::vector<std::vector<uint16_t>> halves;
            std::vector<TensorMath::FewRowProduct> products;
            for (size_t p = 0; p < std::size(outs); ++p) {
                const int out = outs[p];
                weights.push_back(randomVector(rng, size_t(out) * in));
                biases.push_back(randomVector(rng, size_t(out)));
                // An entry in halves is made for every product, even the float ones, so all the
                // vectors share index p.
                halves.emplace_back(weights.back().size());
                exactWeights.push_back(weights.back());
                // Odd-numbered products use half weights. Their reference weights are replaced by
                // the rounded values, so the comparison checks arithmetic, not rounding.
                const bool half = p % 2 == 1;
                if (half)
                    for (size_t i = 0; i < weights.back().size(); ++i) {
                        halves.back()[i] = VectorKernels::toHalf(weights.back()[i]);
                        exactWeights.back()[i] = SafeTensorsFile::halfToFloat(halves.back()[i]);
                    }
                results.emplace_back(size_t(rows) * out, NAN);
            }
            for (size_t p = 0; p < std::size(outs); ++p) {
                TensorMath::FewRowProduct pr;
                // Exactly one of wHalf and w is set for each product.
                pr.wHalf = p % 2 == 1 ? halves[p].data() : nullptr;
                pr.w = p % 2 == 1 ? nullptr : weights[p].data();
                // Every third product (p = 0, 3, 6, 9) has no bias, and the reference adds 0 for
                // them.
                pr.bias = p % 3 == 0 ? nullptr : biases[p].data();
                pr.out = outs[p];
                pr.y = results[p].data();
                products.push_back(pr);
            }
            // Every product reads the same x rows and writes its own y, all in one split across
            // the pool.
            TensorMath::linearFewRows(pool, x.data(), rows, in, products.data(), int(products.size()));
            for (size_t p = 0; p < std::size(outs); ++p)
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < outs[p]; ++c) {
                        const double expected = exactDot(x.data() + size_t(r) * in, exactWeights[p].data() + size_t(c) * in, in)
                            + (p % 3 == 0 ? 0.0 : biases[p][size_t(c)]);
                        ASSERT_NEAR(results[p][size_t(r) * outs[p] + c], expected, 1e-4)
                            << "product " << p << " row " << r << " column " << c << " threads " << threads;
                    }
        }
    }
}

TEST(Attention, HalfKeysAndValuesMatchExactOnTheirRoundedValues)
{
    // Head widths with and without a partial vector; over 32 threads the values are widened and
    // take the float path. All against float64 on the half-rounded keys and values.
    struct Case {
        int keys, width, heads, threads;
    };
    const Case cases[] = {{1500, 384, 6, 1}, {1500, 384, 6, 8}, {37, 768, 12, 3}, {1, 64, 1, 2},
                          {300, 120, 3, 4},  {1500, 16, 2, 3},  {500, 120, 3, 40}, {1503, 320, 5, 1},
                          {61, 192, 3, 1},   {47, 256, 2, 2}};
    std::mt19937 rng(31);
    for (const Case& c : cases) {
        ThreadPool pool(c.threads);
        // A single query row, the decoding case.
        const std::vector<float> q = randomVector(rng, size_t(c.width));
        std::vector<float> kf = randomVector(rng, size_t(c.keys) * c.width), vf = randomVector(rng, kf.size());
        for (float& x : kf)
            x *= 3.0f;
        std::vector<uint16_t> k(kf.size()), v(vf.size());
        for (size_t i = 0; i < kf.size(); ++i) {
            k[i] = VectorKernels::toHalf(kf[i]);
            v[i] = VectorKernels::toHalf(vf[i]);
            // After rounding, kf and vf hold exactly the values the kernel reads, so the float64
            // reference uses the same inputs.
            kf[i] = SafeTensorsFile::halfToFloat(k[i]);
            vf[i] = SafeTensorsFile::halfToFloat(v[i]);
        }
        std::vector<float> out(size_t(c.width), NAN);
        // Unlike attention above, the keys and values go in as 16-bit half values, and there is no
        // causal limit.
        TensorMath::attentionOneQueryHalf(pool, q.data(), k.data(), v.data(), c.keys, c.width, c.heads, out.data());
        const int hd = c.width / c.heads;
        for (int h = 0; h < c.heads; ++h) {
            std::vector<double> score(static_cast<size_t>(c.keys));
            for (int j = 0; j < c.keys; ++j)
                score[size_t(j)] = exactDot(q.data() + h * hd, kf.data() + size_t(j) * c.width + h * hd, hd) / std::sqrt(double(hd));
            const double top = *std::max_element(score.begin(), score.end());
            double total = 0.0;
            for (double& s : score)
                total += s = std::exp(s - top);
            for (int e = 0; e < hd; ++e) {
                double expected = 0.0;
                for (int j = 0; j < c.keys; ++j)
                    expected += score[size_t(j)] / total * vf[size_t(j) * c.width + h * hd + e];
                ASSERT_NEAR(out[size_t(h * hd + e)], expected, 2e-5)
                    << "keys " << c.keys << " width " << c.width << " threads " << c.threads << " head " << h << " element " << e;
            }
        }
    }
}

TEST(Attention, DecoderGivesTheSameLogitsForAPromptFedAtOnceOrInPieces)
{
    // A long prompt, a short one and single tokens take different attention paths over the
    // cached cross keys and values; the logits must not depend on how the tokens were fed.
    const WhisperDimensions dims = smallDecoderDimensions();
    // The same model and encoded window serve both feedings, so any difference comes only from how
    // the tokens are fed.
    WhisperModel model(dims, 41u, std::make_shared<ThreadPool>(3), true);
    std::mt19937 rng(43);
    std::vector<float> mel = randomVector(rng, size_t(80) * 3000);
    const std::unique_ptr<WhisperNetwork::Window> window = model.encode(mel);
    const std::vector<int> tokens = {5, 17, 200, 3, 99, 150, 7, 8};
    std::vector<float> atOnce, inPieces, piece;
    window->append(tokens, {7}, atOnce);
    // Reset so the piecewise feeding starts over on the same encoded window instead of carrying on
    // after the eight tokens.
    window->reset();
    // The first three tokens go in as a short prompt, then tokens 3 to 7 go in one at a time.
    window->append({5, 17, 200}, {}, piece);
    for (size_t i = 3; i < tokens.size(); ++i)
        window->append({tokens[i]}, {0}, inPieces);
    ASSERT_EQ(atOnce.size(), inPieces.size());
    double largest = 0.0;
    for (const float x : atOnce)
        largest = std::max(largest, double(std::abs(x)));
    // Logits all near zero would make the relative tolerance meaningless, so at least one must
    // exceed 0.1.
    ASSERT_GT(largest, 0.1);
    for (size_t i = 0; i < atOnce.size(); ++i)
        ASSERT_NEAR(inPieces[i], atOnce[i], 1e-4 * largest) << "logit " << i;
}

TEST(Attention, WindowsOnKeptBuffersGiveTheSameLogitsAsTheFirst)
{
    // A window's caches and the encoder's buffers go back to the model and serve the next window,
    // after a warm-up and while another window still holds its own: nothing of an earlier window
    // may reach a later one's numbers.
    const WhisperDimensions dims = smallDecoderDimensions();
    WhisperModel model(dims, 47u, std::make_shared<ThreadPool>(3), true);
    std::mt19937 rng(53);
    const std::vector<float> mel = randomVector(rng, size_t(80) * 3000);
    const std::vector<float> otherMel = randomVector(rng, size_t(80) * 3000);
    const std::vector<int> prompt = {5, 17, 200, 3, 99};
    // Concatenates the logits of the five-token prompt with those of one more step (token 42),
    // covering both a many-token feeding and a single-token one.
    auto logitsOf = [&](WhisperNetwork::Window& window) {
        std::vector<float> out, step;
        window.append(prompt, {4}, out);
        window.append({42}, {0}, step);
        out.insert(out.end(), step.begin(), step.end());
        return out;
    };
    std::vector<float> first;
    {
        const std::unique_ptr<WhisperNetwork::Window> window = model.encode(mel);
        first = logitsOf(*window);
    }
    {
        // Another recording's window fills the kept caches with its own keys and values first.
        const std::unique_ptr<WhisperNetwork::Window> other = model.encode(otherMel);
        // The other audio must give different logits; otherwise leftover state from it could not
        // be told apart below.
        ASSERT_NE(logitsOf(*other), first);
    }
    model.warmUp();
    const std::unique_ptr<WhisperNetwork::Window> again = model.encode(mel);
    const std::unique_ptr<WhisperNetwork::Window> alongside = model.encode(mel);
    // Exact equality, not a tolerance: reused buffers must give the very same numbers as the first
    // window.
    EXPECT_EQ(logitsOf(*again), first);
    EXPECT_EQ(logitsOf(*alongside), first);
    // Two encoder runs on the same mel must match exactly.
    EXPECT_EQ(model.encoderOutput(mel), model.encoderOutput(mel));
}
