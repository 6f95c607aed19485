/*
 * Keeps each error as a shared node that holds its full text, its own identity and a pointer to
 * its cause's node. Wrapping adds a node in front and leaves the cause untouched, so Is can follow
 * the chain and compare identities.
 */
#include "base/error.h"

namespace ombix::base {

Error::Error(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  // Copies of the Error share this node and so stay equal under Is; a second error with the same
  // text does not.
  node->identity = node.get();
  node_ = std::move(node);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->identity = node.get();
  node->cause = cause.node_;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

std::shared_ptr<const Error> Error::Cause() const {
  if (!node_->cause) return nullptr;
  return std::make_shared<Error>(Error(node_->cause));
}

bool Error::Is(const Error& target) const {
  const Node* want = target.node_->identity;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->identity == want) return true;
  }
  return false;
}

const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrCancelled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrClosed = Error::Sentinel("closed");

}  // namespace ombix::base
