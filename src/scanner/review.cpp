#include "scanner/review.h"

#include <mutex>

namespace scanner {

namespace {

    std::mutex g_review_mutex;

    std::shared_ptr<Review>& installed()
    {
        static std::shared_ptr<Review> review = std::make_shared<Review>();
        return review;
    }

}

std::shared_ptr<Review> review()
{
    std::lock_guard lock(g_review_mutex);
    return installed();
}

void install_review(std::shared_ptr<Review> review)
{
    std::lock_guard lock(g_review_mutex);
    installed() = review ? std::move(review) : std::make_shared<Review>();
}

}
