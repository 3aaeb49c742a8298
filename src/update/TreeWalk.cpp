/*
 * Walks a folder tree depth first through open handles, passing non-folders to one callback and
 * each walked subfolder to the other after its contents. Failures only turn the result false;
 * siblings are still visited.
 */
#include "TreeWalk.h"

#include "platform/FileAccess.h"

#include <QVector>

namespace {

// Every level below is held open while it is walked; no database comes near this depth.
constexpr int MaxDepth = 128;

bool walkLevel(const FolderHandle &folder,
               const std::function<void(const FolderHandle &, const FolderEntry &)> &visitEntry,
               const std::function<void(const FolderHandle &)> &leaveFolder, int depth)
{
    QVector<FolderEntry> entries;
    // The listing is taken before any visit, so callbacks may remove entries while the loop runs.
    bool complete = folder.listEntries(&entries);
    for (const FolderEntry &entry : entries) {
        if (!entry.isFolder) {
            visitEntry(folder, entry);
            continue;
        }
        FolderHandle child;
        switch (folder.openFolder(entry.name, child)) {
        case FolderHandle::Open::Opened:
            break;
        case FolderHandle::Open::NotAFolder: // replaced since the listing
            visitEntry(folder, { entry.name, false });
            continue;
        case FolderHandle::Open::Missing:
            continue;
        case FolderHandle::Open::Failed:
            complete = false;
            continue;
        }
        // The starting folder has depth 0, so folders 128 levels down are still walked and one at
        // level 129 is skipped, without leaveFolder.
        if (depth >= MaxDepth) {
            complete = false;
            continue;
        }
        // The call stands left of && so that it runs even when complete is already false.
        complete = walkLevel(child, visitEntry, leaveFolder, depth + 1) && complete;
        if (leaveFolder)
            leaveFolder(child);
    }
    return complete;
}

} // namespace

bool walkTree(const FolderHandle &folder,
              const std::function<void(const FolderHandle &, const FolderEntry &)> &visitEntry,
              const std::function<void(const FolderHandle &)> &leaveFolder)
{
    return walkLevel(folder, visitEntry, leaveFolder, 0);
}
