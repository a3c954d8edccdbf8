#include "quillfen/names/spotter.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "quillfen/base/log.hpp"
#include "quillfen/base/unicode.hpp"
#include "tensor/gemm.hpp"
#include "tensor/parallel.hpp"

namespace quillfen::spotter {

// ---- Scoring core ----

namespace {

constexpr float ratio_floor = -8.0f;
constexpr float match_epsilon = 1e-9f;
constexpr double skip_penalty = -6.0;
constexpr double template_bonus = 3.0;
constexpr float length_floor = 1e-8f;
constexpr double spread_epsilon = 1e-6;

// The length that makes a row unit length: its values squared and summed in order, the square
// root, at least 1e-8.
float row_length(const float* row, size_t n) {
  float squares = 0.0f;
  for (size_t i = 0; i < n; ++i) squares += row[i] * row[i];
  const float length = std::sqrt(squares);
  return length > length_floor ? length : length_floor;
}

// What the template alignment reads of an utterance's log-probabilities.
struct PhoneFrames {
  size_t T = 0;
  std::vector<float> post;     // posteriors, T rows of 392
  std::vector<float> best;     // M(t), the largest log-probability of each frame
  std::vector<double> blank;   // B(t)
};

PhoneFrames phone_frames(std::span<const float> logp) {
  PhoneFrames f;
  f.T = logp.size() / phone_width;
  f.post.resize(f.T * phone_width);
  f.best.resize(f.T);
  f.blank.resize(f.T);
  for (size_t t = 0; t < f.T; ++t) {
    const float* row = logp.data() + t * phone_width;
    float m = std::numeric_limits<float>::lowest();
    for (size_t c = 0; c < phone_width; ++c)
      if (row[c] > m) m = row[c];  // NaN never compares greater
    f.best[t] = m;
    for (size_t c = 0; c < phone_width; ++c) f.post[t * phone_width + c] = std::exp(row[c]);
    f.blank[t] = static_cast<double>(std::max(row[0] - m, ratio_floor));
  }
  return f;
}

// Products are batched over consecutive recordings of about this many rows, so that the other
// operand is packed once per batch rather than once per recording.
constexpr size_t batch_rows = 256;
// Cap on the floats of one batch's score or cost matrix (4 MB): with long audio, batches shrink.
constexpr size_t batch_floats = size_t{1} << 20;

// Work buffers of the parallel loops, kept from call to call so that large buffers are not
// mapped and faulted in again for every ranking. A task holds one for its whole body; a task that
// the pool runs on the same thread while another waits inside a nested loop takes another, so
// thread-local buffers would not do.
template <class T>
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    ~Lease() { pool_.give_back(std::move(item_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T& operator*() { return *item_; }
    T* operator->() { return item_.get(); }

   private:
    Pool& pool_;
    std::unique_ptr<T> item_;
  };

  Lease take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return Lease(*this, std::make_unique<T>());
    std::unique_ptr<T> item = std::move(free_.back());
    free_.pop_back();
    return Lease(*this, std::move(item));
  }

 private:
  void give_back(std::unique_ptr<T> item) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(item));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

// Floats that grow without being cleared: the batches overwrite every value they use.
class Buffer {
 public:
  float* data() { return data_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Makes room for n more values after the current ones and answers where they go.
  float* extend(size_t n) {
    if (size_ + n > capacity_) {
      const size_t capacity = std::max(size_ + n, 2 * capacity_);
      auto bigger = std::make_unique_for_overwrite<float[]>(capacity);
      if (size_ > 0) std::copy(data_.get(), data_.get() + size_, bigger.get());
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    float* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void append(std::span<const float> values) {
    std::copy(values.begin(), values.end(), extend(values.size()));
  }

 private:
  std::unique_ptr<float[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// Rows per batch against an utterance of `frames` frames.
size_t rows_per_batch(size_t frames) {
  return std::clamp<size_t>(batch_floats / std::max<size_t>(frames, 1), 16, batch_rows);
}

// Consecutive recordings grouped into batches of at most `rows` rows; a recording longer than
// that is a batch of its own. Each batch is [first, last) recording.
std::vector<std::pair<size_t, size_t>> batches(std::span<const std::span<const float>> recordings,
                                               size_t width, size_t rows) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t first = 0, held = 0;
  for (size_t r = 0; r < recordings.size(); ++r) {
    const size_t n = recordings[r].size() / width;
    if (held > 0 && held + n > rows) {
      out.emplace_back(first, r);
      first = r;
      held = 0;
    }
    held += n;
  }
  if (first < recordings.size()) out.emplace_back(first, recordings.size());
  return out;
}

// Every recording (its templates as whole rows) aligned against the frames, in input order: the
// template-frame matches of a batch in one product, then each recording's alignment.
std::vector<Alignment> align_recordings(const PhoneFrames& f,
                                        std::span<const std::span<const float>> recordings) {
  const size_t T = f.T;
  std::vector<Alignment> out(recordings.size());
  const auto groups = batches(recordings, phone_width, rows_per_batch(T));
  struct Buffers {
    Buffer templates, scores;
  };
  static Pool<Buffers> pool;
  qf::tensor::parallel_for(groups.size(), 1, [&](size_t begin, size_t end) {
    auto buffers = pool.take();
    auto& [templates, scores] = *buffers;
    for (size_t g = begin; g < end; ++g) {
      const auto [first, last] = groups[g];
      templates.clear();
      for (size_t r = first; r < last; ++r)
        templates.append(recordings[r].first(recordings[r].size() / phone_width * phone_width));
      const size_t K = templates.size() / phone_width;
      scores.clear();
      scores.extend(K * T);
      if (K > 0 && T > 0) {
        qf::tensor::sgemm(false, true, K, T, phone_width, 1.0f, templates.data(), phone_width,
                          f.post.data(), phone_width, 0.0f, scores.data(), T);
        for (size_t j = 0; j < K; ++j) {
          float* row = scores.data() + j * T;
          for (size_t t = 0; t < T; ++t)
            row[t] = std::max(std::log(row[t] + match_epsilon) - f.best[t], ratio_floor);
        }
      }
      size_t row = 0;
      for (size_t r = first; r < last; ++r) {
        const size_t len = recordings[r].size() / phone_width;
        if (len == 0) continue;
        Alignment a = spot(std::span<const float>(scores.data() + row * T, len * T), len, T,
                           f.blank, skip_penalty);
        a.score += template_bonus * static_cast<double>(len);
        out[r] = a;
        row += len;
      }
    }
  });
  return out;
}

// The two rows of the subsequence DTW of one recording: accumulated costs, path lengths and
// their averages.
class Warp {
 public:
  // Sizes the rows for Q query frames.
  void resize(size_t Q) {
    for (auto* v : {&d_, &l_, &a_, &nd_, &nl_, &na_}) v->resize(Q);
  }

  // The recording's first row: a match may begin at any query frame.
  void first(const float* c) {
    for (size_t j = 0; j < d_.size(); ++j) {
      d_[j] = c[j];
      l_[j] = 1.0f;
      a_[j] = d_[j] / l_[j];
    }
  }

  // A further row: from the diagonal, the cell above or the cell to the left, whichever has the
  // strictly smaller average (the diagonal first, then the cell above, then the left).
  void next(const float* c) {
    Warp* self = this;
    next_together<1>(&self, &c);
  }

  // `next` for N recordings at once: their chains of divisions run side by side.
  template <size_t N>
  static void next_together(Warp* const* w, const float* const* c) {
    const size_t Q = w[0]->d_.size();
    const float *d[N], *l[N], *a[N];
    float *nd[N], *nl[N], *na[N];
    float ld[N], ll[N], la[N];  // the cell to the left, just made
    for (size_t k = 0; k < N; ++k) {
      d[k] = w[k]->d_.data();
      l[k] = w[k]->l_.data();
      a[k] = w[k]->a_.data();
      nd[k] = w[k]->nd_.data();
      nl[k] = w[k]->nl_.data();
      na[k] = w[k]->na_.data();
      ld[k] = nd[k][0] = d[k][0] + c[k][0];
      ll[k] = nl[k][0] = l[k][0] + 1.0f;
      la[k] = na[k][0] = ld[k] / ll[k];
    }
    for (size_t j = 1; j < Q; ++j) {
      for (size_t k = 0; k < N; ++k) {
        float bd = d[k][j - 1], bl = l[k][j - 1], ba = a[k][j - 1];
        if (a[k][j] < ba) {
          bd = d[k][j];
          bl = l[k][j];
          ba = a[k][j];
        }
        if (la[k] < ba) {
          bd = ld[k];
          bl = ll[k];
        }
        ld[k] = nd[k][j] = bd + c[k][j];
        ll[k] = nl[k][j] = bl + 1.0f;
        la[k] = na[k][j] = ld[k] / ll[k];
      }
    }
    for (size_t k = 0; k < N; ++k) {
      std::swap(w[k]->d_, w[k]->nd_);
      std::swap(w[k]->l_, w[k]->nl_);
      std::swap(w[k]->a_, w[k]->na_);
    }
  }

  // The smallest average over the last row: a match may end anywhere.
  float cost() const {
    float best = std::numeric_limits<float>::infinity();
    for (float v : a_)
      if (v < best) best = v;
    return best;
  }

 private:
  std::vector<float> d_, l_, a_, nd_, nl_, na_;
};

// Cosine distances of `m` rows to the Q query rows.
void distances(const float* rows, size_t m, const float* query, size_t Q, Buffer& cost) {
  cost.clear();
  cost.extend(m * Q);
  qf::tensor::sgemm(false, true, m, Q, wavlm_width, 1.0f, rows, wavlm_width, query, wavlm_width,
                    0.0f, cost.data(), Q);
  float* c = cost.data();
  for (size_t i = 0; i < m * Q; ++i) c[i] = 1.0f - c[i];
}

// Every recording (whole rows of 768) found in the query, in input order: the distances of a
// batch's rows in one product, then each recording's warping; a recording longer than a batch
// goes through the product in slices. With `lengths` (one per row of every recording) the rows
// are divided by them on the way in; without, they are unit length already.
std::vector<float> dtw_recordings(std::span<const std::span<const float>> recordings,
                                  std::span<const std::vector<float>> lengths,
                                  std::span<const float> query) {
  const size_t Q = query.size() / wavlm_width;
  std::vector<float> out(recordings.size(), std::numeric_limits<float>::infinity());
  if (Q == 0) return out;
  const size_t rows = rows_per_batch(Q);
  const auto groups = batches(recordings, wavlm_width, rows);
  struct Buffers {
    Buffer packed, cost;
    Warp warps[4];
  };
  static Pool<Buffers> pool;
  // Appends rows [from, from + count) of recording r to the batch.
  auto pack = [&](Buffer& packed, size_t r, size_t from, size_t count) {
    const float* src = recordings[r].data() + from * wavlm_width;
    if (lengths.empty()) {
      packed.append({src, count * wavlm_width});
      return;
    }
    float* dst = packed.extend(count * wavlm_width);
    for (size_t i = 0; i < count; ++i) {
      const float length = lengths[r][from + i];
      for (size_t d = 0; d < wavlm_width; ++d)
        dst[i * wavlm_width + d] = src[i * wavlm_width + d] / length;
    }
  };
  qf::tensor::parallel_for(groups.size(), 1, [&](size_t begin, size_t end) {
    auto buffers = pool.take();
    auto& [packed, cost, warps] = *buffers;
    for (Warp& w : warps) w.resize(Q);
    Warp& warp = warps[0];
    for (size_t g = begin; g < end; ++g) {
      const auto [first, last] = groups[g];
      const size_t n_first = recordings[first].size() / wavlm_width;
      if (last == first + 1 && n_first > rows) {
        for (size_t r0 = 0; r0 < n_first; r0 += rows) {
          const size_t m = std::min(rows, n_first - r0);
          packed.clear();
          pack(packed, first, r0, m);
          distances(packed.data(), m, query.data(), Q, cost);
          for (size_t i = 0; i < m; ++i)
            (r0 + i == 0) ? warp.first(cost.data()) : warp.next(cost.data() + i * Q);
        }
        out[first] = warp.cost();
        continue;
      }
      packed.clear();
      for (size_t r = first; r < last; ++r) pack(packed, r, 0, recordings[r].size() / wavlm_width);
      const size_t m = packed.size() / wavlm_width;
      if (m == 0) continue;
      distances(packed.data(), m, query.data(), Q, cost);
      // Four recordings at a time, row by row; the rows one has beyond the others alone.
      size_t row = 0;
      for (size_t r = first; r < last; r += 4) {
        const size_t count = std::min<size_t>(4, last - r);
        size_t at[4] = {}, n[4] = {}, longest = 0;
        for (size_t k = 0; k < count; ++k) {
          at[k] = row;
          n[k] = recordings[r + k].size() / wavlm_width;
          row += n[k];
          longest = std::max(longest, n[k]);
          if (n[k] > 0) warps[k].first(cost.data() + at[k] * Q);
        }
        for (size_t i = 1; i < longest; ++i) {
          Warp* w[4];
          const float* c[4];
          size_t live = 0;
          for (size_t k = 0; k < count; ++k) {
            if (i >= n[k]) continue;
            w[live] = &warps[k];
            c[live++] = cost.data() + (at[k] + i) * Q;
          }
          if (live == 4) {
            Warp::next_together<4>(w, c);
          } else {
            for (size_t k = 0; k < live; ++k) w[k]->next(c[k]);
          }
        }
        for (size_t k = 0; k < count; ++k)
          if (n[k] > 0) out[r + k] = warps[k].cost();  // no rows: never matched
      }
    }
  });
  return out;
}

// The runs start/len of rows of `width` as spans of a flat list.
std::vector<std::span<const float>> runs_of(std::span<const float> values, size_t width,
                                            std::span<const size_t> starts,
                                            std::span<const size_t> lens) {
  std::vector<std::span<const float>> out(starts.size());
  for (size_t r = 0; r < starts.size(); ++r)
    out[r] = values.subspan(starts[r] * width, lens[r] * width);
  return out;
}

// Percentile q of sorted values, by linear interpolation between neighbours.
double percentile(const std::vector<double>& sorted, double q) {
  const double a = static_cast<double>(sorted.size() - 1) * q / 100.0;
  const double lo = std::floor(a);
  const double hi = std::ceil(a);
  const double vlo = sorted[static_cast<size_t>(lo)];
  const double vhi = sorted[static_cast<size_t>(hi)];
  return vlo + (a - lo) * (vhi - vlo);
}

bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'';
}

// The integer part of a non-negative frame position, saturating: NaN and negatives give 0.
size_t frame_index(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(x);
}

}  // namespace

std::vector<float> soft(std::span<const float> logp) {
  const size_t T = logp.size() / phone_width;
  std::vector<float> out;
  std::vector<double> sum(phone_width, 0.0);
  std::vector<float> post(phone_width);
  size_t count = 0;
  size_t prev_class = 0;

  auto close = [&] {
    if (count == 0) return;
    std::vector<float> row(phone_width);
    for (size_t c = 0; c < phone_width; ++c)
      row[c] = static_cast<float>(sum[c] / static_cast<double>(count));
    row[0] = 0.0f;
    float total = 0.0f;
    for (float v : row) total += v;
    for (float& v : row) v /= total;
    out.insert(out.end(), row.begin(), row.end());
    std::fill(sum.begin(), sum.end(), 0.0);
    count = 0;
  };

  for (size_t t = 0; t < T; ++t) {
    const float* row = logp.data() + t * phone_width;
    size_t cls = 0;
    for (size_t c = 0; c < phone_width; ++c) {
      post[c] = std::exp(row[c]);
      if (post[c] > post[cls]) cls = c;
    }
    if (t == 0 || cls != prev_class) close();
    prev_class = cls;
    if (cls != 0) {
      for (size_t c = 0; c < phone_width; ++c) sum[c] += static_cast<double>(post[c]);
      ++count;
    }
  }
  close();
  return out;
}

Alignment spot(std::span<const float> scores, size_t K, size_t T, std::span<const double> blank,
               double skip) {
  Alignment best;
  if (T == 0 || K == 0) return best;
  const size_t n = 2 * K;
  std::vector<double> prev(n, no_score), cur(n);
  std::vector<size_t> prev_start(n, 0), cur_start(n);
  auto S = [&](size_t j, size_t t) { return static_cast<double>(scores[j * T + t]); };

  for (size_t t = 0; t < T; ++t) {
    // Every state is assigned below, so the new row needs no reset.
    const double b = blank[t];

    if (prev[0] <= 0) {
      cur[0] = S(0, t);
      cur_start[0] = t;
    } else {
      cur[0] = prev[0] + S(0, t);
      cur_start[0] = prev_start[0];
    }
    {
      const size_t p = prev[0] >= prev[1] ? 0 : 1;
      cur[1] = prev[p] + b;
      cur_start[1] = prev_start[p];
    }
    for (size_t j = 1; j < K; ++j) {
      size_t p = prev[2 * j - 2] >= prev[2 * j - 1] ? 2 * j - 2 : 2 * j - 1;
      if (!(prev[p] >= prev[2 * j])) p = 2 * j;
      cur[2 * j] = prev[p] + S(j, t);
      cur_start[2 * j] = prev_start[p];
      const size_t q = prev[2 * j] >= prev[2 * j + 1] ? 2 * j : 2 * j + 1;
      cur[2 * j + 1] = prev[q] + b;
      cur_start[2 * j + 1] = prev_start[q];
    }
    for (size_t j = 1; j < K; ++j) {
      const size_t p = cur[2 * j - 2] >= cur[2 * j - 1] ? 2 * j - 2 : 2 * j - 1;
      if (cur[p] + skip > cur[2 * j]) {
        cur[2 * j] = cur[p] + skip;
        cur_start[2 * j] = cur_start[p];
      }
    }
    if (cur[2 * K - 2] > best.score) {
      best.score = cur[2 * K - 2];
      best.end = t;
      best.start = cur_start[2 * K - 2];
    }
    std::swap(prev, cur);
    std::swap(prev_start, cur_start);
  }
  return best;
}

std::vector<Alignment> spot_all(std::span<const float> scores, size_t T,
                                std::span<const double> blank, std::span<const size_t> starts,
                                std::span<const size_t> lens) {
  std::vector<Alignment> out(starts.size());
  qf::tensor::parallel_for(starts.size(), 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      if (lens[r] == 0) continue;
      Alignment a = spot(scores.subspan(starts[r] * T, lens[r] * T), lens[r], T, blank,
                         skip_penalty);
      a.score += template_bonus * static_cast<double>(lens[r]);
      out[r] = a;
    }
  });
  return out;
}

std::vector<Alignment> Spotter::align(std::span<const float> logp,
                                      std::span<const float> templates,
                                      std::span<const size_t> starts,
                                      std::span<const size_t> lens) {
  const PhoneFrames frames = phone_frames(logp);
  const auto runs = runs_of(templates, phone_width, starts, lens);
  return align_recordings(frames, runs);
}

std::vector<float> subseq_dtw(std::span<const float> bank, std::span<const float> query,
                              std::span<const size_t> starts, std::span<const size_t> lens) {
  const auto runs = runs_of(bank, wavlm_width, starts, lens);
  return dtw_recordings(runs, {}, query);
}

void normalize_rows(std::span<float> rows) {
  for (size_t at = 0; at < rows.size(); at += wavlm_width) {
    const size_t n = std::min(wavlm_width, rows.size() - at);
    float* row = rows.data() + at;
    const float length = row_length(row, n);
    for (size_t i = 0; i < n; ++i) row[i] /= length;
  }
}

std::vector<double> standardize(std::span<const double> values) {
  const size_t n = values.size();
  auto valid = [](double v) { return v >= missing_below; };  // false for NaN
  std::vector<double> kept;
  for (double v : values)
    if (valid(v)) kept.push_back(v);
  if (kept.empty()) return std::vector<double>(n, 0.0);
  std::sort(kept.begin(), kept.end(), total_less);
  const double floor = percentile(kept, 1.0);

  std::vector<double> filled(values.begin(), values.end());
  for (double& v : filled)
    if (!valid(v)) v = floor;
  std::vector<double> sorted = filled;
  std::sort(sorted.begin(), sorted.end(), total_less);
  const double p50 = percentile(sorted, 50.0);
  const double p90 = percentile(sorted, 90.0);
  const double spread = (p90 - p50) + spread_epsilon;
  for (double& v : filled) v = (v - p50) / spread;
  return filled;
}

std::vector<std::string> text_windows(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && word_char(text[j])) ++j;
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  std::vector<std::string> out;
  for (size_t width = 1; width <= 4 && width <= words.size(); ++width) {
    for (size_t at = 0; at + width <= words.size(); ++at) {
      std::string window(words[at]);
      for (size_t w = 1; w < width; ++w) {
        window += ' ';
        window += words[at + w];
      }
      out.push_back(std::move(window));
    }
  }
  return out;
}

std::vector<size_t> offsets(std::span<const size_t> lengths) {
  std::vector<size_t> out(lengths.size());
  size_t at = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    out[i] = at;
    at += lengths[i];
  }
  return out;
}

std::pair<size_t, size_t> search_window(double from_s, double to_s, size_t T) {
  size_t lo = frame_index(std::max((from_s - 2.0) / frame_s, 0.0));
  size_t hi = frame_index((to_s + 2.0) / frame_s);
  if (hi < std::numeric_limits<size_t>::max()) ++hi;
  hi = std::min(hi, T);
  lo = std::min(lo, T);
  return {lo, hi};
}

// ---- Ranking and locating ----

namespace {

double clamp01(double v) {
  if (!(v > 0.0)) return 0.0;  // NaN too
  return v < 1.0 ? v : 1.0;
}

// Confidence of a mean per-template alignment score: 1 at 0, 0 at -1.4 and below.
double phone_confidence(double per_template) { return clamp01(per_template / 1.4 + 1.0); }
// Confidence of a WavLM evidence (negated cost): 1 at a cost of 0.18, 0 at 0.4 and above.
double wavlm_confidence(double evidence) { return clamp01((evidence + 0.4) / 0.22); }

std::vector<std::span<const float>> spans_of(const std::vector<Floats>& recordings) {
  std::vector<std::span<const float>> out;
  out.reserve(recordings.size());
  for (const Floats& r : recordings) out.push_back(r.span());
  return out;
}

}  // namespace

Result<std::shared_ptr<const Bank>> Spotter::build_bank(const std::vector<engine::Term>& terms) {
  auto bank = std::make_shared<Bank>();
  auto add_text = [&](std::string_view text, size_t owner) {
    std::string form = letters(text);
    if (form.empty()) return;
    bank->texts.push_back(std::move(form));
    bank->text_owner.push_back(owner);
  };
  for (size_t i = 0; i < terms.size(); ++i) {
    add_text(terms[i].written, i);
    for (const engine::TermSample& sample : terms[i].samples) {
      Fetched got = fetch(sample);
      if (got.result) {
        const Features& f = *got.result;
        if (const size_t rows = f.soft.size() / phone_width; rows > 0) {
          bank->soft.push_back(f.soft);
          bank->soft_lens.push_back(rows);
          bank->soft_owner.push_back(i);
        }
        if (const size_t rows = f.wavlm.size() / wavlm_width; rows > 0) {
          bank->wavlm.push_back(f.wavlm);
          bank->wavlm_lens.push_back(rows);
          bank->wavlm_owner.push_back(i);
          std::vector<float> lengths(rows);
          for (size_t r = 0; r < rows; ++r)
            lengths[r] = row_length(f.wavlm.data() + r * wavlm_width, wavlm_width);
          bank->wavlm_lengths.push_back(std::move(lengths));
        }
      } else if (got.unreadable_wav) {
        // One lost recording must not take every shortlist down: rank without its sound.
        log::get("quillfen::spotter")
            ->warn("skipping sample key={} reason=\"{}\"", sample.key,
                   got.result.error().message());
      } else {
        return fail(std::move(got.result).error());
      }
      add_text(sample.heard_as, i);
    }
  }
  return std::shared_ptr<const Bank>(std::move(bank));
}

Result<std::vector<engine::Hit>> Spotter::rank(const std::vector<engine::Term>& terms,
                                               std::span<const float> audio,
                                               std::string_view text, size_t k) {
  if (terms.empty()) return std::vector<engine::Hit>{};
  if (!bank_ || terms_ != terms) {
    std::shared_ptr<const Bank> built = QF_TRY(build_bank(terms));
    bank_ = std::move(built);
    terms_ = terms;
  }
  const std::shared_ptr<const Bank> held = bank_;
  const Bank& bank = *held;
  const size_t n = terms.size();

  std::vector<float> lp;
  std::vector<float> frames;
  if (!bank.soft.empty()) lp = QF_TRY(logp(audio));
  if (!bank.wavlm.empty()) frames = QF_TRY(wavlm_frames(audio));

  // Phoneme evidence: every recording aligned; each name keeps its best recording.
  constexpr size_t none = std::numeric_limits<size_t>::max();
  std::vector<double> best(n, no_score);
  std::vector<double> per_template(n, no_score);
  std::vector<std::pair<double, double>> spans(n, {0.0, 0.0});
  if (!bank.soft.empty()) {
    const PhoneFrames pf = phone_frames(lp);
    const auto runs = spans_of(bank.soft);
    const std::vector<Alignment> aligned = align_recordings(pf, runs);
    std::vector<size_t> best_rec(n, none);
    for (size_t r = 0; r < aligned.size(); ++r) {
      const size_t i = bank.soft_owner[r];
      if (aligned[r].score > best[i]) best[i] = aligned[r].score;
      if (best_rec[i] == none || aligned[r].score > aligned[best_rec[i]].score) best_rec[i] = r;
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t r = best_rec[i];
      if (r == none) continue;
      const double len = static_cast<double>(std::max<size_t>(bank.soft_lens[r], 1));
      per_template[i] = aligned[r].score / len - template_bonus;
      spans[i] = {static_cast<double>(aligned[r].start) * frame_s,
                  static_cast<double>(aligned[r].end) * frame_s + frame_s};
    }
  }

  // WavLM evidence: the least costly recording of each name.
  std::vector<double> wavlm(n, no_score);
  if (!bank.wavlm.empty()) {
    normalize_rows(frames);
    const auto runs = spans_of(bank.wavlm);
    const std::vector<float> costs = dtw_recordings(runs, bank.wavlm_lengths, frames);
    for (size_t r = 0; r < costs.size(); ++r) {
      const double v = -static_cast<double>(costs[r]);
      const size_t i = bank.wavlm_owner[r];
      if (v > wavlm[i]) wavlm[i] = v;
    }
  }

  // Letter evidence: the closest word window to any of the name's letter forms.
  std::vector<double> letter(n, 0.0);
  std::vector<std::string> windows;
  for (const std::string& w : text_windows(text)) {
    std::string form = letters(w);
    if (!form.empty()) windows.push_back(std::move(form));
  }
  if (!windows.empty() && !bank.texts.empty()) {
    std::vector<double> closest(bank.texts.size());
    qf::tensor::parallel_for(bank.texts.size(), 16, [&](size_t begin, size_t end) {
      for (size_t b = begin; b < end; ++b) {
        double top = std::numeric_limits<double>::lowest();
        for (const std::string& w : windows) {
          const double v = similarity(w, bank.texts[b]);
          if (v > top) top = v;
        }
        closest[b] = top;
      }
    });
    for (size_t b = 0; b < closest.size(); ++b) {
      const size_t i = bank.text_owner[b];
      if (closest[b] > letter[i]) letter[i] = closest[b];
    }
  }

  const std::vector<double> s_best = standardize(best);
  const std::vector<double> s_wavlm = standardize(wavlm);
  const std::vector<double> s_letter = standardize(letter);
  std::vector<double> combined(n);
  for (size_t i = 0; i < n; ++i) combined[i] = s_best[i] + s_wavlm[i] + s_letter[i];

  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return total_less(combined[b], combined[a]); });

  std::vector<engine::Hit> hits;
  const size_t count = std::min(k, n);
  hits.reserve(count);
  for (size_t at = 0; at < count; ++at) {
    const size_t i = order[at];
    engine::Hit hit;
    hit.term = terms[i];
    hit.score = combined[i];
    hit.span = spans[i];
    if (per_template[i] > missing_below) hit.soft = per_template[i];
    if (wavlm[i] > missing_below) hit.wavlm = wavlm[i];
    hit.text = letter[i];
    hit.confidence = std::max(phone_confidence(per_template[i]), wavlm_confidence(wavlm[i]));
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<std::optional<Location>> Spotter::locate(std::span<const float> audio,
                                                const std::vector<engine::TermSample>& samples,
                                                double from_s, double to_s) {
  if (samples.empty()) return std::optional<Location>{};
  std::vector<Floats> taking_part;
  for (const engine::TermSample& sample : samples) {
    Fetched got = fetch(sample);
    if (!got.result) {
      if (!got.unreadable_wav) return fail(std::move(got.result).error());
      log::get("quillfen::spotter")
          ->warn("skipping sample key={} reason=\"{}\"", sample.key, got.result.error().message());
      continue;
    }
    if (got.result->soft.size() / phone_width >= 2) taking_part.push_back(got.result->soft);
  }
  if (taking_part.empty()) return std::optional<Location>{};

  const std::vector<float> lp = QF_TRY(logp(audio));
  const size_t T = lp.size() / phone_width;
  const auto [lo, hi] = search_window(from_s, to_s, T);
  if (hi < lo || hi - lo < 5) return std::optional<Location>{};

  const std::span<const float> window(lp.data() + lo * phone_width, (hi - lo) * phone_width);
  const PhoneFrames pf = phone_frames(window);
  const auto runs = spans_of(taking_part);
  const std::vector<Alignment> aligned = align_recordings(pf, runs);
  size_t best = 0;
  for (size_t r = 1; r < aligned.size(); ++r)
    if (aligned[r].score > aligned[best].score) best = r;
  const Alignment& a = aligned[best];
  const double len = static_cast<double>(taking_part[best].size() / phone_width);
  return std::optional<Location>(Location{
      static_cast<double>(a.start + lo) * frame_s,
      static_cast<double>(a.end + lo + 1) * frame_s,
      phone_confidence(a.score / len - template_bonus),
  });
}

}  // namespace quillfen::spotter
