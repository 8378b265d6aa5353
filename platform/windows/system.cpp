// Placeholder until this piece is built; it keeps the whole tree linking.
#include "platform/system.hpp"

