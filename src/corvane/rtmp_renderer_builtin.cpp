// The renderer's own layouts (composition modes 0 to 2), the default
// textures of the seat layout and the users' activity.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "corvane/rtmp_renderer.h"

namespace tavro {
namespace recording {

using tavro::base::ERROR_LOG;
using tavro::base::INFO_LOG;

namespace {

// Loaded in this order; the seat rectangles name them by index.
const char* const kTextureFiles[4] = {"host_default_h5.yuv", "guest_default_h5.yuv",
                                      "room_default_boy_h5.yuv", "room_default_girl_h5.yuv"};
// The values are positions in textures, so a changed file order has to be matched here.
enum texture_index { kHost = 0, kGuest = 1, kRoomBoy = 2, kRoomGirl = 3 };

// compose_seats draws exactly this many seats, although its table of places has five entries.
const size_t kSeats = 3;

}  // namespace

// Each call with mode 2 reads the texture files again, even when the mode was 2 already. Other
// modes leave loaded textures in memory.
void rtmp_renderer::set_composition_mode(int32_t mode) {
  composition_mode = mode;
  if (mode == 2) load_textures();
}

// All or nothing: the old set goes first and one failed file empties the new one, so afterwards
// there are either four textures or none. compose_seats relies on this when it indexes them.
void rtmp_renderer::load_textures() {
  release_textures();
  for (const char* name : kTextureFiles) {
    std::unique_ptr<yuv_image> image(new yuv_image(log_folder));
    if (!image->load(texture_dir + name)) {
      TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "abort loading textures");
      // Logged before the clear, so the count tells how many files had loaded: 2 when the third
      // one fails.
      TAVRO_LOG_DIR(log_folder.c_str(), INFO_LOG, "release %u textures",
                    static_cast<unsigned>(textures.size()));
      textures.clear();
      return;
    }
    textures.push_back(std::move(image));
  }
}

void rtmp_renderer::release_textures() { textures.clear(); }

bool rtmp_renderer::compose_side_by_side(i420_picture& canvas) {
  const uint32_t half = canvas.width / 2;
  std::lock_guard<std::mutex> guard(users_mutex);
  // The pointers reach into user_pictures, so the lock stays held until the last picture is drawn;
  // remove_expired_users erases entries under the same lock.
  std::vector<user_entry*> shown;
  shown.reserve(user_pictures.size());
  for (auto& entry : user_pictures) shown.push_back(&entry.second);
  // One or two users keep the map's order. From three on only two fit, and the most recently
  // active ones are taken.
  if (shown.size() >= 3) {
    std::sort(shown.begin(), shown.end(), [](const user_entry* a, const user_entry* b) {
      return a->last_activity() > b->last_activity();
    });
  }
  // With an odd width the last column is left as it was.
  for (size_t place = 0; place < 2; ++place) {
    const uint32_t x = static_cast<uint32_t>(place) * half;
    if (place < shown.size()) {
      i420_picture& picture = shown[place]->picture;
      picture.rotate_upright();
      canvas.draw_scaled(picture, x, 0, half, canvas.height, 1);
    } else {
      canvas.fill_rect(x, 0, half, canvas.height, kEmptyPlaceColor);
    }
  }
  return true;
}

// Draws one user over the whole canvas and the others in a centred row along its bottom edge.
// Returns false with the canvas untouched when there are no users or all of them are waiting.
bool rtmp_renderer::compose_main_and_thumbnails(i420_picture& canvas) {
  const int64_t w = canvas.width;
  const int64_t h = canvas.height;
  std::lock_guard<std::mutex> guard(users_mutex);
  if (user_pictures.empty()) return false;
  std::unordered_set<uint32_t> candidates;
  for (const auto& entry : user_pictures) {
    if (!entry.second.waiting) candidates.insert(entry.first);
  }
  if (candidates.empty()) return false;

  // The fallback is whichever user the unordered set yields first, so no particular one can be
  // expected. The first seat wins over it only if that user is a candidate.
  uint32_t main_uid = *candidates.begin();
  if (!seat_uids.empty() && seat_uids[0] != 0 && candidates.count(seat_uids[0]) != 0) {
    main_uid = seat_uids[0];
  }
  const size_t n = candidates.size() - 1;
  // The seat order without users that have no picture, the main user's place
  // kept as 0; then fitted to n places and the zeros filled in set order.
  std::vector<uint32_t> thumbs;
  // With seats 5, 7, 9, candidates 5, 7, 8 and main user 5, this gives 0, 7; user 8, who has no
  // seat, later fills the zero, for 8, 7.
  for (uint32_t uid : seat_uids) {
    if (candidates.count(uid) == 0) continue;
    thumbs.push_back(uid == main_uid ? 0 : uid);
  }
  while (thumbs.size() > n && !thumbs.empty() && thumbs.front() == 0) thumbs.erase(thumbs.begin());
  // Cutting the end can drop a real user, who then comes back through remaining: 7, 0, 8 fitted to
  // two places becomes 7, 0 and finally 7, 8.
  thumbs.resize(n, 0);
  std::vector<uint32_t> remaining;
  for (uint32_t uid : candidates) {
    if (uid != main_uid && std::find(thumbs.begin(), thumbs.end(), uid) == thumbs.end()) {
      remaining.push_back(uid);
    }
  }
  size_t next = 0;
  for (uint32_t& uid : thumbs) {
    if (uid == 0 && next < remaining.size()) uid = remaining[next++];
  }

  i420_picture& main_picture = user_pictures.at(main_uid).picture;
  main_picture.rotate_upright();
  canvas.draw_scaled(main_picture, 0, 0, canvas.width, canvas.height, 1);
  if (n == 0) return true;

  // One scale for both directions keeps the thumbnails' shape, the row within the canvas width and
  // its height within half the canvas. Four thumbnails of 200 by 150 on 640 by 360: the strip is
  // 800, l is 0.8 and o is 1, so each becomes 160 by 120, starting at x 0, y 240.
  const double strip = static_cast<double>(n) * thumb_width;
  const double l = w < strip ? static_cast<double>(w) / strip : 1.0;
  const double o = h < 2.0 * thumb_height ? (static_cast<double>(h) / 2) / thumb_height : 1.0;
  const double s = std::min(o, l);
  const int64_t th = static_cast<int64_t>(thumb_height * s);
  const int64_t tw = static_cast<int64_t>(thumb_width * s);
  // Thumbnail sizes of zero or less, or ones scaled down to nothing, leave just the main picture.
  if (tw <= 0 || th <= 0) return true;
  const int64_t x0 = (w - static_cast<int64_t>(n) * tw) >> 1;
  const int64_t y = h - th;
  for (size_t j = 0; j < n; ++j) {
    const int64_t x = x0 + static_cast<int64_t>(j) * tw;
    const int64_t width = j + 1 == n ? std::min(tw, w - x) : tw;
    auto it = user_pictures.find(thumbs[j]);
    if (it == user_pictures.end() || x < 0 || y < 0 || width <= 0) continue;
    it->second.picture.rotate_upright();
    canvas.draw_scaled(it->second.picture, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                       static_cast<uint32_t>(width), static_cast<uint32_t>(th), 1);
  }
  return true;
}

bool rtmp_renderer::compose_seats(i420_picture& canvas) {
  const uint32_t w = canvas.width;
  const uint32_t h = canvas.height;
  const uint32_t l = static_cast<uint32_t>(0.6 * h);
  const uint32_t m = static_cast<uint32_t>(0.5 * w);
  struct place {
    uint32_t x, y, w, h;
    int texture;
  };
  // Entries 0 to 2 are the seats; 3 and 4 repeat the rectangles of 1 and 2 with another texture.
  // On a canvas 641 wide, m is 320 and both lower places are 321 wide, so the right one reaches
  // the edge and covers the one column they share.
  const place places[5] = {{0, 0, w, l, kHost},
                           {0, l, w - m, h - l, kGuest},
                           {m, l, w - m, h - l, kGuest},
                           {0, l, w - m, h - l, kRoomBoy},
                           {m, l, w - m, h - l, kRoomGirl}};
  // The textures count only as a whole set.
  const bool have_textures = textures.size() == 4;

  std::lock_guard<std::mutex> guard(users_mutex);
  std::vector<uint32_t> seats;
  // A list that was set counts even when it is empty: then no user is shown. Without one the users
  // take seats in map order.
  if (seat_uids_set) {
    seats = seat_uids;
  } else {
    for (const auto& entry : user_pictures) seats.push_back(entry.first);
  }
  // Missing seats become 0, which is never looked up and so shows as an empty place; seats after
  // the third are dropped.
  seats.resize(kSeats, 0);
  const int64_t now_ms = now();
  for (size_t i = 0; i < kSeats; ++i) {
    const uint32_t uid = seats[i];
    auto it = uid != 0 ? user_pictures.find(uid) : user_pictures.end();
    size_t shown = i;
    if (it != user_pictures.end()) {
      // A picture exactly kStaleMs old is still drawn.
      if (it->second.last_picture_ms + kStaleMs >= now_ms) {
        const place& p = places[i];
        canvas.draw_scaled(it->second.picture, p.x, p.y, p.w, p.h, 1);
        continue;
      }
      shown = i + 2;  // a stale picture gives way to the texture below it
    }
    const place& p = places[shown];
    if (have_textures) {
      canvas.draw_scaled(textures[static_cast<size_t>(p.texture)]->picture(), p.x, p.y, p.w, p.h,
                         1);
    } else {
      canvas.fill_rect(p.x, p.y, p.w, p.h, kEmptyPlaceColor);
    }
  }
  return true;
}

void rtmp_renderer::set_thumbnail_size(int32_t width, int32_t height) {
  thumb_width = width;
  thumb_height = height;
}

void rtmp_renderer::set_seat_uids(std::vector<uint32_t> uids) {
  std::lock_guard<std::mutex> guard(users_mutex);
  seat_uids.swap(uids);
  seat_uids_set = true;
}

void rtmp_renderer::remove_expired_users() {
  // The users' video threads store pictures under users_mutex: the log file
  // is written and the pictures are freed after it is released.
  std::vector<uint32_t> removed;
  std::vector<i420_picture> released;
  {
    std::lock_guard<std::mutex> guard(users_mutex);
    const int64_t now_ms = now();
    for (auto it = user_pictures.begin(); it != user_pictures.end();) {
      // A user idle for exactly kExpireMs stays; removal needs one millisecond more.
      if (it->second.last_activity() + kExpireMs < now_ms) {
        removed.push_back(it->first);
        released.emplace_back(std::move(it->second.picture));
        it = user_pictures.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (uint32_t uid : removed) {
    TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG) << "Remove expired user: " << uid;
  }
}

void rtmp_renderer::report_bandwidth(uint32_t uid, int32_t kbps) {
  std::string folder;
  {
    std::lock_guard<std::mutex> guard(users_mutex);
    auto it = user_pictures.find(uid);
    if (it == user_pictures.end()) return;
    // The folder is copied under the lock because the entry may be erased once it is released, and
    // the log is written after that.
    folder = it->second.log_folder;
    // Below 11 kbps the report is logged but does not renew the picture time, so in compose_seats
    // the picture can go stale while a trickle still arrives.
    if (kbps >= 11) it->second.last_picture_ms = now();
  }
  TAVRO_SAFE_LOG(folder.c_str(), INFO_LOG) << "Video bandwidth: " << kbps << " kbps";
}

void rtmp_renderer::touch_user(uint32_t uid, int32_t state) {
  if (state <= 2) return;
  std::lock_guard<std::mutex> guard(users_mutex);
  auto it = user_pictures.find(uid);
  if (it != user_pictures.end()) it->second.created_ms = now();
}

bool rtmp_renderer::has_visible_layout_users() {
  // Both locks are held together, layout before users. Other code that needs both must take them
  // in this order, or two threads can block each other.
  std::lock_guard<std::mutex> layout_guard(layout_mutex);
  std::lock_guard<std::mutex> users_guard(users_mutex);
  size_t count = 0;
  for (const layout_region& r : layout_regions) {
    if (user_pictures.find(r.uid) == user_pictures.end()) continue;
    // Sizes are rounded down to even, so a region one pixel wide or high becomes 0 and does not
    // count.
    const int32_t pw = static_cast<int32_t>(mix_canvas_width * r.width) & ~1;
    const int32_t ph = static_cast<int32_t>(mix_canvas_height * r.height) & ~1;
    if (pw != 0 && ph != 0) ++count;
  }
  // Two or more visible regions are enough by themselves; a single one counts only while enabled
  // is set.
  return count != 0 && (enabled.load() || count != 1);
}

// An empty layout also answers true, with uid 0. The uid of a single region is written even when
// the answer is false because the region does not fill the canvas.
bool rtmp_renderer::is_single_full_canvas_layout(uint32_t* uid) {
  std::lock_guard<std::mutex> guard(layout_mutex);
  if (uid != nullptr) *uid = 0;
  if (layout_regions.empty()) return true;
  if (layout_regions.size() != 1) return false;
  const layout_region& r = layout_regions.front();
  if (uid != nullptr) *uid = r.uid;
  return r.x < 0.01 && r.y < 0.01 && r.width > 0.99 && r.height > 0.99;
}

}  // namespace recording
}  // namespace tavro
